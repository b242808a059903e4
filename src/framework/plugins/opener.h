// The link opener "opener" and the shell plugin "shell": outside links and
// folders in the user's own programs.
#pragma once

#include "framework/api/app.h"

namespace melvra::fw::plugins {

Plugin opener();
Plugin shell();

}  // namespace melvra::fw::plugins
