/*
 * Holds the latest routing in one process-wide cell, created on first use, replaced whole and read
 * by copy.
 */
#include "api/routing.h"

namespace melvra::api {

core::RwCell<std::optional<Routing>>& routing_config() {
  static core::RwCell<std::optional<Routing>> cell;
  return cell;
}

void store_routing_config(Routing routing) { routing_config().set(std::move(routing)); }

std::optional<Routing> read_routing_config() { return routing_config().get(); }

}  // namespace melvra::api
