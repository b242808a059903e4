// The user's folders as the desktop defines them: where configuration, data,
// caches and the user's own programs go, the runtime folder that holds
// sockets and locks, and the user's named folders (music, documents,
// downloads ...). Nothing else in the program reads the variables behind
// them.
//
// Linux: the XDG base directories. $XDG_CONFIG_HOME, $XDG_DATA_HOME,
// $XDG_CACHE_HOME and $XDG_BIN_HOME count only when they hold an absolute
// path; otherwise the usual folder under the home folder stands in
// (~/.config, ~/.local/share, ~/.cache, ~/.local/bin). The temporary folder
// is $TMPDIR under the same rule, else /tmp. The named folders are the
// entries of user-dirs.dirs in the configuration folder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::platform::folders {

// What a lookup reads, so that a test can hand it in: the home folder and
// the environment's variables (none when a variable is unset).
struct Environment {
  std::filesystem::path home;
  std::function<std::optional<std::string>(std::string_view name)> variable;
};

// The variables of this process, with `home` as the home folder.
Environment process_environment(std::filesystem::path home);

enum class Base : std::uint8_t { config, data, cache, executables, temp };

// The folder, taken from the environment or else its usual place.
std::filesystem::path base_folder(const Environment& environment, Base base);

// The system's data folders, where installed programs keep their desktop
// entries, most important first: the absolute entries of $XDG_DATA_DIRS, or
// /usr/local/share and /usr/share when it names none.
std::vector<std::filesystem::path> system_data_folders(const Environment& environment);

// The runtime folder; the error text tells that the system has none.
std::expected<std::filesystem::path, std::string> runtime_folder(const Environment& environment);

enum class Named : std::uint8_t { music, documents, downloads, pictures, public_share, videos, desktop, templates };

// The user's choice for the folder with the home folder expanded; none when
// no valid choice is recorded (the caller picks the usual name under the
// home folder).
std::optional<std::filesystem::path> named_folder(const Environment& environment, Named folder);

// ---- for this process, with the home folder from $HOME ----

// `base_folder` of this process; an error when the folder would lie under a
// home folder that is not known.
std::expected<std::filesystem::path, std::string> base_folder(Base base);
// The two variables that `base_folder(base)` of this process reads, so that a
// caller may keep what it gave for as long as both read the same.
std::array<const char*, 2> base_folder_variables(Base base);
std::vector<std::filesystem::path> system_data_folders();

// The runtime folder as the environment sets it, for the sockets and the
// session bus; none when it is unset or empty. Unlike `runtime_folder` above
// (the folder the pages ask for), a relative value is taken as it is, as
// these callers always have.
std::optional<std::filesystem::path> session_runtime_folder();

}  // namespace melvra::platform::folders
