// Writing a track's description into the audio file itself: title, artist,
// album and a front-cover picture, in the tag that the file's format calls
// its own (ID3v2 for MP3 and WAV, the Xiph comment with picture blocks for
// FLAC, Ogg Vorbis and Opus, the item list with `covr` for MP4).
//
//   auto done = write_track_tags(path, "Title", "Artist", std::nullopt, picture);
//   if (!done) ... done.error() ...   // already free of our own folders' paths
//
// The file is changed in place; its other tags and its audio data stay as
// they are. Blocks on file I/O: run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "modules/files/cover.h"

namespace melvra::modules {

// Chooses the format's own tag when the file has it, else the first tag it
// holds, else a new tag of the format's own kind ("Failed to create primary
// tag" when there is none). A title, artist or album that is absent or only
// white space leaves that field alone; others are stored exactly as given.
// The picture is added after those already there, as a front cover without
// a description. Errors are the reader's or writer's texts with paths under
// our own folders cut out.
std::expected<void, std::string> write_track_tags(const std::filesystem::path& file,
                                                  const std::optional<std::string>& title,
                                                  const std::optional<std::string>& artist,
                                                  const std::optional<std::string>& album,
                                                  const std::optional<CoverPicture>& picture);

// The two blocking jobs a download runs: with the cover first, and without
// it when that failed.
std::expected<void, std::string> write_tags_with_cover_job(const std::filesystem::path& file,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<std::string>& artist,
                                                           const std::optional<std::string>& album,
                                                           const std::optional<CoverPicture>& picture);
std::expected<void, std::string> write_tags_job(const std::filesystem::path& file,
                                                const std::optional<std::string>& title,
                                                const std::optional<std::string>& artist,
                                                const std::optional<std::string>& album);

}  // namespace melvra::modules
