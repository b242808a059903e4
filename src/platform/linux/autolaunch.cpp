// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/melvra.desktop
// (~/.config when the variable is unset or not absolute). The entry counts
// as present unless its [Desktop Entry] group sets Hidden=true, which is how
// desktops switch an entry off without deleting it.
#include "platform/autolaunch.h"

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/log.h"
#include "platform/folders.h"
#include "platform/linux/xdg.h"

namespace melvra::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "melvra_lib::modules::autolaunch";
constexpr std::string_view kEntryName = "melvra.desktop";

using linux_desktop::trim_blanks;

std::expected<fs::path, std::string> autostart_dir() {
  auto config = folders::base_folder(folders::Base::config);
  if (!config) return config;
  return *config / "autostart";
}

// Whether the [Desktop Entry] group of `file` holds Hidden=true.
bool hidden(std::istream& file) {
  bool in_entry_group = false;
  bool result = false;
  std::string raw;
  while (std::getline(file, raw)) {
    const std::string_view line = trim_blanks(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trim_blanks(line.substr(0, equals)) != "Hidden") continue;
    result = trim_blanks(line.substr(equals + 1)) == "true";
  }
  return result;
}

std::expected<bool, std::string> read_state() {
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path entry = *dir / kEntryName;
  std::error_code error;
  const auto status = fs::status(entry, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return std::unexpected(error.message());
  if (status.type() != fs::file_type::regular) return false;  // desktops only read files
  std::ifstream file(entry);
  if (!file) return std::unexpected("cannot read " + entry.string());
  return !hidden(file);
}

}  // namespace

std::optional<bool> autolaunch_state() {
  auto state = read_state();
  if (state) return *state;
  MELVRA_ERROR(kLogTarget, log::tag::sys, "failed to check autolaunch state: {}", state.error());
  return std::nullopt;
}

}  // namespace melvra::platform
