// Linux: the XDG autostart entry (platform/autolaunch.h).
#include "platform/autolaunch.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "platform/folders.h"
#include "platform/linux/xdg.h"

namespace melvra::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "melvra_lib::modules::autolaunch";
// What the desktop's session reads: small text files.
constexpr std::uintmax_t kEntryLimit = 64 * 1024;

// The id becomes a file name, so one with a slash, which could lead out of the autostart folder,
// is refused. An id of "player" gives autostart/player.desktop under the configuration folder.
std::expected<fs::path, std::string> entry_path(std::string_view app_id) {
  if (app_id.empty() || app_id.find('/') != std::string_view::npos || app_id == "." || app_id == "..") {
    return std::unexpected(fmt::format("not an application id: {}", app_id));
  }
  auto config = folders::base_folder(folders::Base::config);
  if (!config) return config;
  return *config / "autostart" / (std::string(app_id) + ".desktop");
}

std::expected<bool, std::string> read_state(std::string_view app_id) {
  auto entry = entry_path(app_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::error_code error;
  const auto status = fs::status(*entry, error);
  // Tested before the error, because a missing file may set one too, and here it means "off"
  // rather than a failure.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return std::unexpected(error.message());
  if (status.type() != fs::file_type::regular) return false;  // desktops only read files
  const auto size = fs::file_size(*entry, error);
  if (error) return std::unexpected(error.message());
  // Checked before the read, so that an oversized file is not loaded; exactly 65536 bytes still
  // pass.
  if (size > kEntryLimit)
    return std::unexpected(fmt::format("{} is larger than {} bytes", entry->string(), kEntryLimit));
  std::ifstream in(*entry, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + entry->string());
  std::ostringstream text;
  text << in.rdbuf();
  // An entry without a Hidden key counts as on; only the exact value "true" turns a present file
  // off.
  return linux_desktop::desktop_entry_value(text.str(), "Hidden") != "true";
}

}  // namespace

// An empty result means the state could not be told, which callers must keep apart from false.
std::optional<bool> autolaunch_state(std::string_view app_id) {
  auto state = read_state(app_id);
  if (state) return *state;
  MELVRA_ERROR(kLogTarget, log::tag::sys, "failed to check autolaunch state: {}", state.error());
  return std::nullopt;
}

std::expected<void, std::string> set_autolaunch(const AutolaunchEntry& entry, bool enabled) {
  auto path = entry_path(entry.app_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code error;
  if (!enabled) {
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    fs::remove(*path, error);
    if (error) return std::unexpected(fmt::format("cannot remove {}: {}", path->string(), error.message()));
    return {};
  }
  // A relative path would depend on the folder the desktop session happens to start it in.
  if (entry.program.empty() || !entry.program.is_absolute()) {
    return std::unexpected(fmt::format("not a program to start: {}", entry.program.string()));
  }
  fs::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().string(), error.message()));
  // No Hidden line is written, so read_state reports true afterwards, even where the replaced
  // entry had Hidden=true.
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      entry.name, linux_desktop::exec_argument(entry.program.string()), entry.app_id);
  return core::replace_file(*path, text, 0644);
}

}  // namespace melvra::platform
