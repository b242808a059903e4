// Downloads of tracks to disk, with resume: the download engine and the
// `downloads` command that adds tags and a cover afterwards.
//
//   auto done = co_await run_download(runtime, url, "/music/a.mp3", "soundcloud", /*resume=*/true);
//   if (!done) ... done.error() ...        // already free of our own folders' paths
//   done->bytes_written; done->resumed;
//
// How the engine behaves:
// - Only http and https addresses. Each download builds its own client on
//   `runtime` (system roots, the proxy variables, redirects followed), with
//   a 30 s connect time-out and an abort when fewer than 1 KiB/s arrive for
//   60 s; there is no total time-out.
// - The destination must name a file ("Invalid destination path: ..."
//   for an empty path, a NUL, or a last component that is no name).
// - The body goes to "<destination>.part" as it arrives (never held whole)
//   and that file is synced and renamed onto the destination once complete,
//   then the folder is synced. A partial file left by an earlier attempt
//   is continued with a Range request and appended to only when the server
//   answers 206 from exactly that offset; any other 206 starts over from
//   byte 0. After any failure the partial file stays for the next attempt.
// - A destination (or partial file) that is a symbolic link is refused.
//   Two downloads to the same file in this process run one after the other,
//   however its path is written (a link to its folder, ".." or relative):
//   the folder is opened once and the lock, the partial file and the rename
//   all go through it.
// - Runs in the caller's task; file-system calls go to the runtime's
//   blocking pool. Safe from any task at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_read.h"
#include "core/runtime.h"
#include "framework/api/app.h"
#include "modules/files/files_command.h"
#include "net/client.h"

namespace melvra::modules {

struct DownloadOutcome {
  std::uint64_t bytes_written = 0;
  bool resumed = false;
};

// The limits of every download and cover request.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::size_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_time = std::chrono::seconds(60);
};

// The largest cover read from disk or fetched from the web.
inline constexpr std::size_t kMaxCoverDownload = std::size_t{16} << 20;

// The client settings of one download under `limits`.
net::ClientOptions download_client_options(const DownloadLimits& limits = {});

// User-Agent, Referer and Origin of the web player when `source` is exactly
// "soundcloud"; nothing otherwise.
net::Headers soundcloud_request_headers(const std::optional<std::string>& source);

core::Task<std::expected<DownloadOutcome, std::string>> run_download(core::Runtime& runtime, std::string url,
                                                                     std::filesystem::path destination,
                                                                     std::optional<std::string> source, bool resume,
                                                                     DownloadLimits limits = {});

// The engine the files command's "download" runs, on `runtime`.
FilesDownloadEngine files_download_engine(core::Runtime& runtime);

struct DownloadsDownload {
  std::string url;
  std::string destination_path;
  std::optional<std::string> source;
  std::optional<bool> resume;  // absent or null: true
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  // An absolute file path (held to the pages' file scope: "forbidden path:
  // <path>" otherwise), a "data:image/" URL or a web address.
  std::optional<std::string> cover_url;
};
using DownloadsAction = std::variant<DownloadsDownload>;

constexpr auto json_shape(core::json::tag<DownloadsDownload>) {
  namespace j = core::json;
  using D = DownloadsDownload;
  return j::record("DownloadsDownload", j::field("url", &D::url), j::field("destination_path", &D::destination_path),
                   j::field("source", &D::source), j::field("resume", &D::resume), j::field("title", &D::title),
                   j::field("artist", &D::artist), j::field("album", &D::album), j::field("cover_url", &D::cover_url));
}
constexpr auto json_shape(core::json::tag<DownloadsAction>) {
  namespace j = core::json;
  return j::tagged<DownloadsAction>("DownloadsAction", "action", j::alternative<DownloadsDownload>("download"));
}

// The `downloads` command: {"action": DownloadsAction}, answered with
// {"path", "bytes_written", "resumed"} in that order.
core::Task<fw::Result<fw::Reply>> downloads_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::modules
