#include "framework/plugins/opener.h"

namespace melvra::fw::plugins {

Plugin opener() { return {.name = "opener"}; }
Plugin shell() { return {.name = "shell"}; }

}  // namespace melvra::fw::plugins
