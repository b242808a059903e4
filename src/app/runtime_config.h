// The runtime configuration the main page sends: window behaviour, overlay
// placement, per-platform routing, language and integrations. Only the
// records and their readers live here; the overlay's record belongs to the
// modules and the routing record to the backend code, and this one composes
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/routing.h"
#include "core/json_read.h"
#include "modules/overlay_config.h"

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

struct Configuration {
  window::Configuration window;
  modules::overlay::Configuration overlay;
  api::Routing routing;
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
