// The dialog plugin "dialog": message, open and save dialogs for the pages.
#pragma once

#include "framework/api/app.h"

namespace melvra::fw::plugins {

Plugin dialog();

}  // namespace melvra::fw::plugins
