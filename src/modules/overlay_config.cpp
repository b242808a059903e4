/*
 * Keeps the overlay's latest configuration in one process-wide cell: storing replaces the whole
 * record, and reading hands out a copy, so callers may change theirs freely.
 */
#include "modules/overlay_config.h"

namespace melvra::modules {

core::MutexCell<std::optional<overlay::Configuration>>& overlay_config() {
  static core::MutexCell<std::optional<overlay::Configuration>> cell;
  return cell;
}

void store_overlay_config(overlay::Configuration config) { overlay_config().set(std::move(config)); }

fw::Result<overlay::Configuration> read_overlay_config() {
  auto config = overlay_config().get();
  if (!config) return std::unexpected(std::string(kOverlayNotConfigured));
  return std::move(*config);
}

}  // namespace melvra::modules
