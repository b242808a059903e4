// What the Linux implementations share about the user's XDG folders and the
// key files (desktop entries, mimeapps.list) kept in them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace melvra::platform::linux_desktop {

// $<variable> when it holds an absolute path, else $HOME/<fallback>; an
// error when neither is known.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, std::string_view fallback);

// The text without blanks, tabs and carriage returns at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace melvra::platform::linux_desktop
