// The stream server's port, set once when its listener is bound.
#pragma once

#include <cstdint>
#include <optional>

#include "core/cells.h"

namespace melvra::stream {

core::OnceCell<std::uint16_t>& stream_port_cell();

// The port, or none when the server did not start.
inline std::optional<std::uint16_t> stream_port() {
  const auto* port = stream_port_cell().get();
  return port != nullptr ? std::optional(*port) : std::nullopt;
}

}  // namespace melvra::stream
