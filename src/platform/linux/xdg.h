// What the Linux implementations share about the key files (desktop entries,
// mimeapps.list, user-dirs.dirs) kept in the user's XDG folders; the folders
// themselves come from platform/folders.h.
#pragma once

#include <string_view>

namespace melvra::platform::linux_desktop {

// The text without blanks, tabs and carriage returns at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace melvra::platform::linux_desktop
