#include "app/feature_state.h"

#include <memory>

#include "app/runtime_apply.h"
#include "integrations/discord.h"
#include "integrations/proxy_tunnel.h"

namespace melvra::app {

void manage_feature_state(fw::Builder& builder, std::function<std::string()> discord_app_id) {
  auto tunnel = std::make_shared<integrations::ProxyTunnel>();
  builder.manage(StreamProxy::follow(tunnel));
  builder.manage(std::move(tunnel));
  builder.manage(std::make_shared<integrations::DiscordPresence>(std::move(discord_app_id)));
}

}  // namespace melvra::app
