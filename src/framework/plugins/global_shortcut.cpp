#include "framework/plugins/global_shortcut.h"

#include <typeindex>

namespace melvra::fw::plugins {

Plugin global_shortcut(ShortcutHandler handler) {
  Plugin plugin{.name = "global-shortcut"};
  plugin.state_type = std::type_index(typeid(ShortcutHandler));
  plugin.state = std::make_shared<ShortcutHandler>(std::move(handler));
  return plugin;
}

}  // namespace melvra::fw::plugins
