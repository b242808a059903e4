// The self-updater: `updater` downloads an installer over HTTPS into the
// app's cache folder, reporting "update-download-progress" to the pages, and
// `install_update` starts one that the updater wrote.
//
// A download streams to "<name>.part" (a name without an extension gets
// ".part" added), is flushed and renamed over the target, and its SHA-256 is
// recorded beside it in "<target>.sha256" (mode 0600). `install_update` runs
// a file only when it is a regular file directly in the cache folder and its
// digest matches that record, so a page cannot have any other program run.
//
// Both commands run on the task pool; the download writes from its task, the
// installer check and launch run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/invoke.h"

namespace melvra::api {

// The installer's name for a platform and version: the first row whose rule
// matches ("windows…", "linux…" with "deb", with "rpm", other "linux…",
// "mac…" or "darwin…"), else the Windows setup name.
std::string default_update_filename(std::string_view platform, std::string_view version);

// A name that stays a plain file name in the cache folder: no separator, no
// drive colon, no control character, not "." or "..". The empty name passes
// (creating the file then fails).
bool is_valid_update_filename(std::string_view name);

// The temporary name of a download: the target with its extension replaced.
std::filesystem::path partial_download_path(const std::filesystem::path& target);
// Where the digest of a finished download is recorded.
std::filesystem::path digest_record_path(const std::filesystem::path& target);

// round(downloaded / total × 100), half away from zero, clamped to the
// unsigned 64-bit range; `total` is not 0.
std::uint64_t download_percent(std::uint64_t downloaded, std::uint64_t total);

// `updater` {url, filename?, version?, platform?}: {"success":true,"path":…}.
core::Task<fw::Result<fw::Reply>> updater_command(fw::AppHandle app, fw::Invoke invoke);

// Whether `path` may be run as an installer: a regular file (not a link)
// directly inside `cache_dir`, whose SHA-256 equals its record. Blocking. The
// error says why not, for the log.
std::expected<void, std::string> check_installer(const std::filesystem::path& cache_dir,
                                                 const std::filesystem::path& path);

// `install_update` {path, auto?}: null once the installer is on its way and
// the program is ending with code 0.
core::Task<fw::Result<fw::Reply>> install_update_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::api
