#include "framework/api/core_commands.h"

namespace melvra::fw {

std::vector<Plugin> core_command_families() { return {}; }

}  // namespace melvra::fw
