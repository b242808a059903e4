// Track records read from audio files.
//
// `LocalTrack` is a file kept in the managed audio folder, as the pages hold
// it; `FrontendSong` is a song the pages ask us to fetch into that folder.
// Both are JSON objects (or arrays in field order) inside the `files`
// command's argument and reply. `read_track_metadata` reads the tags, first
// embedded picture and length of any audio file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace melvra::modules {

struct LocalTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  // A saved cover's full path, an address or data URL as given, or "".
  std::string cover_art;
  std::uint32_t duration = 0;  // whole seconds
  std::string source;
  std::string path;

  friend bool operator==(const LocalTrack&, const LocalTrack&) = default;
};

constexpr auto json_shape(core::json::tag<LocalTrack>) {
  namespace j = core::json;
  return j::record("LocalTrack", j::field("id", &LocalTrack::id), j::field("title", &LocalTrack::title),
                   j::field("artist", &LocalTrack::artist), j::field("album", &LocalTrack::album),
                   j::field("cover_art", &LocalTrack::cover_art), j::field("duration", &LocalTrack::duration),
                   j::field("source", &LocalTrack::source), j::field("path", &LocalTrack::path));
}

// All eight keys every time; `album` is null when absent.
nlohmann::json to_json(const LocalTrack& track);

struct FrontendSong {
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::string cover_art;  // read from `cover_art` or `coverArt`
  std::uint32_t duration = 0;
  std::string source;
  std::optional<std::string> format;

  friend bool operator==(const FrontendSong&, const FrontendSong&) = default;
};

struct TrackMetadata {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::uint32_t duration = 0;
  // "data:<mime>;base64,<bytes>" of the first embedded picture.
  std::optional<std::string> cover;
};

// {"title", "artist", "album", "duration", "cover"}, absent values as null
// (a field that is there with an empty text is "").
nlohmann::json to_json(const TrackMetadata& metadata);

// The MIME type a cover data URL gets for a picture's declared type: one of
// png, jpeg, tiff, bmp, gif; anything else (or nothing) counts as jpeg.
std::string_view embedded_picture_mime(std::string_view declared);

// A file larger than this reads as having no tags (and no length): its tags
// are not worth a hostile file's time and memory.
inline constexpr std::uintmax_t kMaxTaggedFileSize = std::uintmax_t{2} << 30;

// Blocks on file reads. Errors: "Failed to open file: {}" when the file is
// missing, not a recognised audio file or an ASF file whose header does not
// hold together (asf_header.h), "Failed to read file: {}" when it has no
// readable audio properties.
std::expected<TrackMetadata, std::string> read_track_metadata(const std::filesystem::path& file);

}  // namespace melvra::modules

namespace melvra::core::json {

// A song in array form may leave out its last value, `format`.
template <>
struct Reader<modules::FrontendSong> {
  static Result<modules::FrontendSong> read(const nlohmann::json& value);
};

}  // namespace melvra::core::json
