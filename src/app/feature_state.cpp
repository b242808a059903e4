/*
 * Creates the app's feature objects and hands them to the builder, with one tunnel shared between
 * its own slot and the follower.
 */
#include "app/feature_state.h"

#include "app/runtime_apply.h"
#include "integrations/discord.h"
#include "integrations/proxy_tunnel.h"

namespace melvra::app {

void manage_feature_state(fw::Builder& builder, std::shared_ptr<stream::StreamState> stream,
                          std::function<std::string()> discord_app_id) {
  // Must precede the move into `follow`, which empties `stream`.
  if (stream) builder.manage(stream);
  auto tunnel = std::make_shared<integrations::ProxyTunnel>();
  builder.manage(StreamProxy::follow(std::move(stream), tunnel));
  builder.manage(std::move(tunnel));
  builder.manage(std::make_shared<integrations::DiscordPresence>(std::move(discord_app_id)));
}

}  // namespace melvra::app
