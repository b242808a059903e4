// The shell identity of the process: the id under which the desktop groups
// its windows and notifications.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace melvra::platform {

// Sets the id for the process; failures are ignored by the caller.
bool set_app_user_model_id(std::string_view id);
// The id set last, or an empty text.
std::string app_user_model_id();

// The machine's own name as the system knows it (its host name); none when
// the system cannot tell.
std::optional<std::string> machine_name();

}  // namespace melvra::platform
