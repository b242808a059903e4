/*
 * Instantiates the JSON reader for `Configuration`, driven by its `json_shape` overloads.
 */
#include "app/runtime_config.h"

namespace melvra::app {

core::json::Result<Configuration> read_configuration(const nlohmann::json& value) {
  return core::json::read<Configuration>(value);
}

}  // namespace melvra::app
