// The state the app owns for its features, made fresh for each app and handed
// to the commands through the framework's managed state (`app.state<T>()`):
// it lives and ends with the app, never past it, and a test's app starts
// with none of another app's.
//
//   fw::Builder builder;
//   app::manage_feature_state(builder);
//   ... app.state<integrations::ProxyTunnel>() in the `proxy_control` command
//
// What it manages: the stream server's state when the server runs
// (stream::StreamState), the proxy tunnel (integrations::ProxyTunnel), the
// stream client's proxy that follows it (app::StreamProxy) and Discord's
// presence (integrations::DiscordPresence), which takes its application id
// from `discord_app_id`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/api/app.h"
#include "stream/state.h"

namespace melvra::app {

void manage_feature_state(fw::Builder& builder, std::shared_ptr<stream::StreamState> stream = nullptr,
                          std::function<std::string()> discord_app_id = {});

}  // namespace melvra::app
