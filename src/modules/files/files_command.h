// The files command: the listener's own audio files in the managed audio
// folder <data folder>/audio.
//
//   add            copies an audio file the page names (where the pages' file
//                  commands may read) into the folder, with its cover, and
//                  answers the new LocalTrack;
//   remove         deletes a track's file and saved cover, only inside the
//                  folder;
//   read_metadata  reads tags, cover and length of any audio file;
//   download       fetches a song into the folder through the download engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_read.h"
#include "core/runtime.h"
#include "framework/api/app.h"
#include "modules/files/track.h"

namespace melvra::modules {

struct FilesAdd {
  std::string file_path;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> cover_art;
};
struct FilesRemove {
  LocalTrack track;
};
struct FilesReadMetadata {
  std::string file_path;
};
struct FilesDownload {
  FrontendSong song;
  std::string url;
};
using FilesAction = std::variant<FilesRemove, FilesDownload, FilesAdd, FilesReadMetadata>;

constexpr auto json_shape(core::json::tag<FilesAdd>) {
  namespace j = core::json;
  return j::record("FilesAdd", j::field("file_path", &FilesAdd::file_path), j::field("title", &FilesAdd::title),
                   j::field("artist", &FilesAdd::artist), j::field("album", &FilesAdd::album),
                   j::field("duration", &FilesAdd::duration), j::field("cover_art", &FilesAdd::cover_art));
}
constexpr auto json_shape(core::json::tag<FilesRemove>) {
  return core::json::record("FilesRemove", core::json::field("track", &FilesRemove::track));
}
constexpr auto json_shape(core::json::tag<FilesReadMetadata>) {
  return core::json::record("FilesReadMetadata", core::json::field("file_path", &FilesReadMetadata::file_path));
}
constexpr auto json_shape(core::json::tag<FilesDownload>) {
  namespace j = core::json;
  return j::record("FilesDownload", j::field("song", &FilesDownload::song), j::field("url", &FilesDownload::url));
}
constexpr auto json_shape(core::json::tag<FilesAction>) {
  namespace j = core::json;
  return j::tagged<FilesAction>("FilesAction", "action", j::alternative<FilesRemove>("remove"),
                                j::alternative<FilesDownload>("download"), j::alternative<FilesAdd>("add"),
                                j::alternative<FilesReadMetadata>("read_metadata"));
}

// The managed audio folder under a data folder.
std::filesystem::path managed_audio_dir(const std::filesystem::path& data_dir);

// A track id: "local-" and a fresh version-4 UUID.
std::string new_local_track_id();

// The blocking job of "add", title and artist already defaulted. Creates the
// audio folder when missing. The source is read only where the pages' own
// file commands may read (fw::plugins::open_in_scope). Errors: the folder's,
// "Invalid file path", "Invalid file name encoding", "forbidden path: {}",
// "Failed to copy file: {}". A cover that cannot be decoded or saved is
// logged and left empty.
std::expected<LocalTrack, std::string> import_local_track(const fw::AppHandle& app,
                                                          const std::filesystem::path& data_dir,
                                                          const std::string& file_path, std::string title,
                                                          std::string artist, std::optional<std::string> album,
                                                          std::optional<std::uint32_t> duration,
                                                          std::optional<std::string> cover_art);

// The blocking job of "remove": deletes `path` and then `cover_art` when each
// resolves (links followed) to a file inside the resolved `audio_dir`.
// Anything outside it, empty, missing, "data:..." or "http..." is skipped.
std::expected<void, std::string> remove_managed_files(const std::filesystem::path& audio_dir,
                                                      std::string_view cover_art, std::string_view path);

// One part of a download's file name made safe: no / ? < > \ : * | " nor
// control characters, no dots-only text, no device name, no trailing dots or
// blanks, at most 255 bytes.
std::string sanitize_file_name_part(std::string_view text);

// "flac", "wav", "ogg" for those formats (any letter case), else "mp3".
std::string download_extension(const std::optional<std::string>& format);

// The download engine the "download" action runs, kept in the app's managed
// state: (url, destination, source, resume) -> bytes written or error text.
struct FilesDownloadEngine {
  std::function<core::Task<std::expected<std::uint64_t, std::string>>(
      std::string url, std::filesystem::path destination, std::optional<std::string> source, bool resume)>
      run;
};

// The `files` command as the dispatcher runs it: {"action": FilesAction}.
core::Task<fw::Result<fw::Reply>> files_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::modules
