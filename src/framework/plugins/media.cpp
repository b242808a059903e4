#include "framework/plugins/media.h"

#include <typeindex>

namespace melvra::fw::plugins {

Plugin media(std::shared_ptr<MediaSessionState> state) {
  Plugin plugin{.name = "media"};
  plugin.state_type = std::type_index(typeid(MediaSessionState));
  plugin.state = std::move(state);
  return plugin;
}

}  // namespace melvra::fw::plugins
