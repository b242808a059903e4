// The user's own proxy, as the routing's "personal" mode names it, read once
// where the configuration comes in. The clients that follow it take this
// value and never read the text again:
//
//   const auto proxy = integrations::UserProxy::read(text);        // the one parse
//   auto route = integrations::user_proxy_route(proxy, tunnel.running());
//   log(route ? route->for_log() : "None");                        // scheme://host:port only
//
// A VLESS, Trojan or Shadowsocks share URL is no proxy by itself: it is the
// tunnel's (proxy_tunnel.h), and clients reach it through the tunnel's SOCKS
// port while the tunnel runs. Any other text is read as a proxy URL
// (net::parse_user_proxy_url); a text that names no usable proxy leaves the
// clients without one. The tunnel's start takes the text as the user wrote it,
// not this value.
//
// A plain value, copied freely; the caller of `user_proxy_route` tells it
// whether the app's tunnel runs.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "net/proxy.h"

namespace melvra::integrations {

struct UserProxy {
  // A share URL: the proxy is the tunnel's. Its text, which holds the
  // server's credentials, is not kept.
  struct ShareUrl {
    bool operator==(const ShareUrl&) const = default;
  };
  // None: no proxy of the user's, or a text that names none.
  std::variant<std::monostate, ShareUrl, net::ProxyUrl> value;

  static UserProxy read(const std::optional<std::string>& text);
  bool operator==(const UserProxy&) const = default;
};

// The tunnel's SOCKS port, as a proxy that resolves the names itself.
net::ProxyUrl tunnel_client_proxy();

// The proxy for a client that follows the user's proxy: for a share URL the
// tunnel's SOCKS port while the tunnel runs and none otherwise; the proxy URL
// itself for any other.
std::optional<net::ProxyUrl> user_proxy_route(const UserProxy& proxy, bool tunnel_running);

}  // namespace melvra::integrations
