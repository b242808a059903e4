// The framework's own command families that every app has without
// registering a plugin: "app", "event", "image", "path", "resources",
// "window" and "webview". The pages reach them as "plugin:<family>|<command>"
// once the permission authority grants them.
#pragma once

#include <vector>

#include "framework/api/app.h"

namespace melvra::fw {

std::vector<Plugin> core_command_families();

}  // namespace melvra::fw
