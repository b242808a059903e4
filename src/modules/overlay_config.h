// The overlay's placement and look as the main page last configured them:
// the record (the "overlay" part of the runtime configuration) and its cell.
// The overlay window reads it when it opens or is asked to redraw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cells.h"
#include "core/json_read.h"
#include "framework/api/types.h"

namespace melvra::modules {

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

inline constexpr std::string_view kOverlayNotConfigured = "Overlay has not received its configuration";

// Empty until the first configuration arrives.
core::MutexCell<std::optional<overlay::Configuration>>& overlay_config();

void store_overlay_config(overlay::Configuration config);

// The stored configuration, or kOverlayNotConfigured while there is none.
fw::Result<overlay::Configuration> read_overlay_config();

}  // namespace melvra::modules
