// The per-platform routing and proxy settings as the main page last sent
// them: the record (the "routing" part of the runtime configuration) and its
// cell. The request pipeline reads them for every backend call.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/cells.h"
#include "core/json_read.h"

namespace melvra::api {

struct Platform {
  bool use_proxy = false;
  std::optional<std::string> token;
  std::optional<std::string> oauth;
  bool operator==(const Platform&) const = default;
};

constexpr auto json_shape(core::json::tag<Platform>) {
  return core::json::record("Platform",
                            core::json::field("use_proxy", &Platform::use_proxy),
                            core::json::field("token", &Platform::token),
                            core::json::field("oauth", &Platform::oauth));
}

struct Proxy {
  std::optional<std::string> url;
  std::string stream_delivery;
  std::string proxy_mode;
  bool operator==(const Proxy&) const = default;
};

constexpr auto json_shape(core::json::tag<Proxy>) {
  return core::json::record("Proxy",
                            core::json::field("url", &Proxy::url),
                            core::json::field("stream_delivery", &Proxy::stream_delivery),
                            core::json::field("proxy_mode", &Proxy::proxy_mode));
}

struct Routing {
  // By platform name, in byte order of the names.
  std::map<std::string, Platform> platforms;
  Proxy proxy;
  bool operator==(const Routing&) const = default;
};

constexpr auto json_shape(core::json::tag<Routing>) {
  return core::json::record("Routing",
                            core::json::field("platforms", &Routing::platforms),
                            core::json::field("proxy", &Routing::proxy));
}

// Empty until the first configuration arrives. Readers far outnumber the
// writer, hence the reader-writer lock.
core::RwCell<std::optional<Routing>>& routing_config();

void store_routing_config(Routing routing);

// A copy of the stored routing, or none before the first configuration.
std::optional<Routing> read_routing_config();

}  // namespace melvra::api
