#include "platform/linux/xdg.h"

#include <cstdlib>

namespace melvra::platform::linux_desktop {

std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0' && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(std::string("could not find the home folder"));
  return std::filesystem::path(home) / fallback;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace melvra::platform::linux_desktop
