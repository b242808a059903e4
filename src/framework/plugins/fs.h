// The file-system plugin "fs": the pages' file commands, held to the
// compiled global scope and to the paths the user hands over.
#pragma once

#include "framework/api/app.h"

namespace melvra::fw::plugins {

Plugin fs();

}  // namespace melvra::fw::plugins
