// Control of the user's own DPI-bypass tool, installed by them in a folder of
// their choice: finding and checking the folder, starting, stopping and
// querying the tool, and editing its domain list. The folder comes with every
// call; whether the tool runs is asked of the system each time.
//
// A tool folder holds `bin/winws.exe`, `service.bat` or `nfq/nfqws`. The tool
// runs when a process whose executable is named `winws.exe` or `nfqws` exists
// (read from /proc, no program is run). The service is driven by `systemctl`
// found on PATH; when it does not start, a script of the folder is run as
// `/bin/sh <folder>/<script>` from an argument vector, for at most 60 s.
//
// Safety: stopping signals only processes whose executable file (its
// /proc/<pid>/exe, not its command line) bears one of those names, wherever
// it lies, and which we may inspect; a domain holding white space or a control
// character is refused; the list is rewritten under a lock, through a
// temporary file renamed over it.
//
// Every operation below blocks; the command runs them on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::integrations {

inline constexpr std::string_view kZapretCommand = "zapret";

// Whether `folder` (not empty) holds one of the tool's marks.
bool is_zapret_dir(const std::filesystem::path& folder);

// The folder, or "Zapret path not configured" / "Invalid Zapret directory
// (bin/winws.exe not found)".
std::expected<std::filesystem::path, std::string> validate_zapret_dir(const std::optional<std::string>& folder);

// The first known place that holds the tool; the places under the home
// folder are skipped when `home` is unknown.
std::optional<std::filesystem::path> detect_zapret_dir(const std::optional<std::filesystem::path>& home);

// "status", "start", "stop" or "restart", as the command's "service_control".
std::expected<nlohmann::json, std::string> zapret_service_control(const std::optional<std::string>& folder,
                                                                  std::string_view mode,
                                                                  const std::optional<std::string>& script);

// The list's lines as an edit reads them: split at LF (one CR before each
// break dropped, no line after a final break), each trimmed of white space;
// empty lines stay.
std::vector<std::string> zapret_list_lines(std::string_view text);

// The list `text` with each of `domains` added (appended when no line equals
// it) or removed (its first equal line), as the file is then written: lines
// trimmed, LF line ends, no final line break. None when nothing was added or
// removed.
std::optional<std::string> edit_zapret_list(std::string_view text, const std::vector<std::string>& domains,
                                            bool adding);

// Adds (or removes) each of `domains` to (from) the folder's list.
std::expected<nlohmann::json, std::string> update_zapret_list(const std::optional<std::string>& folder,
                                                              const std::optional<std::vector<std::string>>& domains,
                                                              bool adding);

// Starts the tool from `folder` unless it already runs; the outcome is dropped.
void zapret_autostart_job(const std::filesystem::path& folder);

// zapret {args: {action, path, domains, mode, enabled, script}}.
core::Task<fw::Result<fw::Reply>> zapret_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::integrations
