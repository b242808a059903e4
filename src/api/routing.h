// The per-platform routing and proxy settings as the main page last sent
// them. The request pipeline reads them for every backend call.
#pragma once

#include <optional>

#include "app/runtime_config.h"
#include "core/cells.h"

namespace melvra::api {

// Empty until the first configuration arrives. Readers far outnumber the
// writer, hence the reader-writer lock.
core::RwCell<std::optional<app::Routing>>& routing_config();

void store_routing_config(app::Routing routing);

// A copy of the stored routing, or none before the first configuration.
std::optional<app::Routing> read_routing_config();

}  // namespace melvra::api
