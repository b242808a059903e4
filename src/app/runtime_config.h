// The runtime configuration the main page sends: window behaviour, overlay
// placement, per-platform routing, language and integrations. Only the
// records and their readers live here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace melvra::app {

namespace window {

struct Configuration {
  bool minimizetotray = false;
  bool autolaunch = false;
  std::uint32_t maximized_scale = 0;
  std::uint32_t default_scale = 0;
  bool operator==(const Configuration&) const = default;
};

constexpr auto json_shape(core::json::tag<Configuration>) {
  return core::json::record("Configuration",
                            core::json::field("minimizetotray", &Configuration::minimizetotray),
                            core::json::field("autolaunch", &Configuration::autolaunch),
                            core::json::field("maximized_scale", &Configuration::maximized_scale),
                            core::json::field("default_scale", &Configuration::default_scale));
}

}  // namespace window

namespace overlay {

struct Configuration {
  std::string mode;
  std::string position;
  double opacity = 0;
  std::optional<double> size;
  std::optional<double> w;
  std::optional<double> h;
  bool operator==(const Configuration&) const = default;
};

constexpr auto json_shape(core::json::tag<Configuration>) {
  return core::json::record("Configuration",
                            core::json::field("mode", &Configuration::mode),
                            core::json::field("position", &Configuration::position),
                            core::json::field("opacity", &Configuration::opacity),
                            core::json::field("size", &Configuration::size),
                            core::json::field("w", &Configuration::w),
                            core::json::field("h", &Configuration::h));
}

}  // namespace overlay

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

struct Configuration {
  window::Configuration window;
  overlay::Configuration overlay;
  Routing routing;
  std::string language;
  bool discord = false;
  std::optional<std::string> zapret;
  bool operator==(const Configuration&) const = default;
};

constexpr auto json_shape(core::json::tag<Configuration>) {
  return core::json::record("Configuration",
                            core::json::field("window", &Configuration::window),
                            core::json::field("overlay", &Configuration::overlay),
                            core::json::field("routing", &Configuration::routing),
                            core::json::field("language", &Configuration::language),
                            core::json::field("discord", &Configuration::discord),
                            core::json::field("zapret", &Configuration::zapret));
}

// The reader for the whole record, compiled once here.
core::json::Result<Configuration> read_configuration(const nlohmann::json& value);

}  // namespace melvra::app
