// The HTTP client of the stream proxy. Every request it makes is guarded:
// each host name it connects to goes through `check_stream_host` (so the
// addresses checked are the ones connected to), and each redirect through
// `stream_redirect_policy`. It is rebuilt whenever the user's proxy changes;
// requests already running keep the client they started with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "net/client.h"
#include "stream/plain_http.h"
#include "stream/target.h"

namespace melvra::stream {

struct UpstreamClient {
  // One client per lane of the runtime, each with its own libcurl multi
  // handle and its sockets and timers on that lane, all counting their idle
  // connections in one pool:
  // a page connection served on a lane meets its transfers on the lane's
  // one thread.
  // Empty only when no client with the guard could be built at all; every
  // request then fails, since an unguarded client must never serve streams.
  std::vector<net::Client> lanes;
  // The proxy in use; none for direct or environment-driven connections.
  std::optional<net::ProxyUrl> proxy;
  // For a client without a proxy of the user's: the plain http:// GETs that
  // no proxy variable sends elsewhere (see PlainClient::serves).
  std::shared_ptr<const PlainClient> plain;

  // The client of lane `index` (any number; lanes repeat), or null when
  // there is none.
  const net::Client* lane(std::size_t index) const {
    return lanes.empty() ? nullptr : &lanes[index % lanes.size()];
  }
};

using UpstreamHandle = std::shared_ptr<const UpstreamClient>;


// At most 9 redirects, each target checked like the first one.
net::RedirectPolicy stream_redirect_policy(TargetGuard guard);

// Never fails: a client that cannot be built with `proxy` is built without
// it (the proxy variables of the environment then apply). Builds one client
// per lane of `runtime` (and starts the lanes); the lanes keep at most 16
// idle connections per host between them, as one client would. The user's proxy text
// becomes `proxy` where it comes in (net::parse_user_proxy_url); nothing here
// reads it again.
UpstreamHandle build_stream_client(core::Runtime& runtime, std::optional<net::ProxyUrl> proxy, TargetGuard guard);

}  // namespace melvra::stream
