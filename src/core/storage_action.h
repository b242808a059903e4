// How the `storage` command's action reads from JSON, apart from storage.h,
// whose users name nlohmann's type `json` themselves.
#pragma once

#include "core/json_read.h"
#include "core/storage.h"

namespace melvra::core {

// "check" or "clear_audio", also in the enum form {"check": null}.
constexpr auto json_shape(json::tag<StorageAction>) {
  return json::enumeration("StorageAction", json::unit("check", StorageAction::check),
                           json::unit("clear_audio", StorageAction::clear_audio));
}

}  // namespace melvra::core
