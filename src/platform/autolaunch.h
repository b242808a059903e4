// Whether the program starts with the user's session. Only read here: the
// entry is written by the autolaunch command, never by a configuration.
#pragma once

#include <optional>

namespace melvra::platform {

// True when the program is registered to start at log-in, false when it is
// not, none when that cannot be found out (the failure is logged).
std::optional<bool> autolaunch_state();

}  // namespace melvra::platform
