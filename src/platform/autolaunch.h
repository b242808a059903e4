// Whether the program starts with the user's session, and the entry that
// makes it do so.
//
//   const std::optional<bool> on = platform::autolaunch_state("com.example.app");
//   if (on != wanted) (void)platform::set_autolaunch({"com.example.app", "Example", "/usr/bin/example"}, wanted);
//
// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<app id>.desktop
// (~/.config when the variable is unset or not absolute). An entry counts as
// present unless its [Desktop Entry] group sets Hidden=true, which is how
// desktops switch one off without deleting it. The entry is written whole
// (a reader never sees part of it) and removed to switch autolaunch off.
// Blocking file work; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace melvra::platform {

struct AutolaunchEntry {
  // Names the entry and the icon the desktop shows for it: a file name.
  std::string app_id;
  // The name the desktop's list of start-up programs shows.
  std::string name;
  // What the session starts, without arguments.
  std::filesystem::path program;
};

// True when the program named `app_id` is registered to start at log-in,
// false when it is not, none when that cannot be found out (the failure is
// logged).
std::optional<bool> autolaunch_state(std::string_view app_id);

// Writes the entry (enabled) or removes it (not); removing an entry that is
// not there succeeds. The error is the system's text.
std::expected<void, std::string> set_autolaunch(const AutolaunchEntry& entry, bool enabled);

}  // namespace melvra::platform
