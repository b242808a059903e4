#include "framework/plugins/fs.h"

namespace melvra::fw::plugins {

Plugin fs() { return {.name = "fs"}; }

}  // namespace melvra::fw::plugins
