// The overlay's placement and look as the main page last configured them.
// The overlay window reads it when it opens or is asked to redraw.
#pragma once

#include <optional>
#include <string_view>

#include "app/runtime_config.h"
#include "core/cells.h"
#include "framework/api/types.h"

namespace melvra::modules {

inline constexpr std::string_view kOverlayNotConfigured = "Overlay has not received its configuration";

// Empty until the first configuration arrives.
core::MutexCell<std::optional<app::overlay::Configuration>>& overlay_config();

void store_overlay_config(app::overlay::Configuration config);

// The stored configuration, or kOverlayNotConfigured while there is none.
fw::Result<app::overlay::Configuration> read_overlay_config();

}  // namespace melvra::modules
