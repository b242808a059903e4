/*
 * Sorts the user's proxy text once into a share URL, a proxy URL or nothing, then picks a client's
 * route from that value and the caller's word on whether the tunnel runs.
 */
#include "integrations/user_proxy.h"

#include <fmt/format.h>

#include "integrations/proxy_tunnel.h"
#include "integrations/share_url.h"

namespace melvra::integrations {

UserProxy UserProxy::read(const std::optional<std::string>& text) {
  if (!text) return {};
  // The share URL test comes first, so such a text never reaches the proxy URL parser.
  if (is_share_url(*text)) return {ShareUrl{}};
  if (auto proxy = net::parse_user_proxy_url(*text)) return {std::move(*proxy)};
  return {};
}

net::ProxyUrl tunnel_client_proxy() {
  net::ProxyUrl out;
  out.scheme = "socks5h";
  out.host = std::string(kTunnelSocksHost);
  out.port = kTunnelSocksPort;
  out.url = fmt::format("{}://{}:{}", out.scheme, out.host, out.port);
  return out;
}

std::optional<net::ProxyUrl> user_proxy_route(const UserProxy& proxy, bool tunnel_running) {
  if (const auto* url = std::get_if<net::ProxyUrl>(&proxy.value)) return *url;
  if (std::holds_alternative<UserProxy::ShareUrl>(proxy.value) && tunnel_running) return tunnel_client_proxy();
  return std::nullopt;
}

}  // namespace melvra::integrations
