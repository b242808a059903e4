// For tests of what the first runtime configuration starts (tunnel_hooks.h):
// an app whose managed state holds a TunnelHookObserver tells it of each
// call as it is made. Only tests include this header, besides the hooks'
// own file; an app without an observer (the program's) tells no one.
//
//   auto seen = std::make_shared<integrations::TunnelHookObserver>();
//   seen->on_proxy_tunnel = [&](std::string_view url) { ... };
//   builder.manage(seen);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace melvra::integrations {

// Called on the thread that makes the call. The URL may hold credentials: an
// observer gets it as passed and must not write it anywhere.
struct TunnelHookObserver {
  std::function<void(std::string_view url)> on_proxy_tunnel;
  // `starts` tells whether the guard let the autostart go ahead.
  std::function<void(std::string_view proxy_mode, const std::optional<std::string>& folder, bool starts)> on_zapret;
};

}  // namespace melvra::integrations
