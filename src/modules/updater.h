// The self-updater: `updater` downloads an installer over HTTPS into the
// app's cache folder, reporting "update-download-progress" to the pages, and
// `install_update` installs one that the updater downloaded.
//
// A download streams to "<name>.part" (a name without an extension gets
// ".part" added), is flushed and renamed over the target, and the SHA-256 of
// its bytes is kept in this process's memory under the target's path: only
// what this run of the program downloaded can be installed, and no file a
// page writes adds to that. `install_update` copies the file into a new
// private folder (mode 0700) in the cache folder, checks the copy's digest
// and hands that copy, never the download itself, to the installer: a
// package is installed while the program runs (the program starts again
// once that succeeded, and stays as it is when it failed), an AppImage is
// started by a helper once the program has ended (platform/installer.h).
//
// Both commands run on the task pool; the download's writes, the copy, the
// check and the installation run on the blocking pool. The body reaches its
// file as a track download's does (net/body_to_file.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/invoke.h"

namespace melvra::modules {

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

// round(downloaded / total × 100), half away from zero, clamped to the
// unsigned 64-bit range; `total` is not 0.
std::uint64_t download_percent(std::uint64_t downloaded, std::uint64_t total);

// `updater` {url, filename?, version?, platform?}: {"success":true,"path":…}.
core::Task<fw::Result<fw::Reply>> updater_command(fw::AppHandle app, fw::Invoke invoke);

// `install_update` {path, auto?}: null once the update is installed (the
// program then starts again) or its helper waits for the program's end (the
// program then ends with code 0); "Запуск установщика отменён или завершился
// ошибкой" when it is not, and the program goes on.
core::Task<fw::Result<fw::Reply>> install_update_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::modules
