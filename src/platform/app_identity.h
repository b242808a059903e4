// The shell identity of the process: the id under which the desktop groups
// its windows and notifications.
#pragma once

#include <string>
#include <string_view>

namespace melvra::platform {

// Sets the id for the process; failures are ignored by the caller.
bool set_app_user_model_id(std::string_view id);
// The id set last, or an empty text.
std::string app_user_model_id();

}  // namespace melvra::platform
