// What the runtime configuration reaches inside the stream server: its
// shared state with the upstream client that fetches media, swapped when the
// user's proxy changes. The state is set once when the server starts and
// stays empty while there is no server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cells.h"

namespace melvra::stream {

// The client for upstream requests; for now it only remembers its proxy.
struct UpstreamClient {
  std::optional<std::string> proxy;
};

std::shared_ptr<const UpstreamClient> build_upstream_client(std::optional<std::string> proxy);

struct StreamState {
  core::RwCell<std::shared_ptr<const UpstreamClient>> client;
};

core::OnceCell<std::shared_ptr<StreamState>>& stream_state_cell();

// The server's state, or null while there is no server.
inline StreamState* stream_state() {
  const auto* state = stream_state_cell().get();
  return state != nullptr ? state->get() : nullptr;
}

// What stands in for a proxy URL whose host and port cannot be told apart
// from the rest safely.
inline constexpr std::string_view kHiddenProxyUrl = "<hidden>";

// A proxy URL as logs may show it: "scheme://host:port" (or "host:port" when
// it has no scheme). User name, password, path, query and fragment never
// appear; a URL that does not parse cleanly becomes kHiddenProxyUrl.
std::string redact_proxy_url(std::string_view url);

}  // namespace melvra::stream
