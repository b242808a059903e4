#include "modules/files/track.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tag.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "core/codec.h"
#include "core/log.h"
#include "modules/files/asf_header.h"

namespace melvra::modules {

namespace {

constexpr std::string_view kMetadataTarget = "melvra_lib::modules::files::metadata";

constexpr auto frontend_song_shape() {
  namespace j = core::json;
  return j::record("FrontendSong", j::field("id", &FrontendSong::id), j::field("title", &FrontendSong::title),
                   j::field("artist", &FrontendSong::artist), j::field("album", &FrontendSong::album),
                   j::field("cover_art", &FrontendSong::cover_art).also("coverArt"),
                   j::field("duration", &FrontendSong::duration), j::field("source", &FrontendSong::source),
                   j::field("format", &FrontendSong::format));
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A picture found in a tag: its declared MIME type and its bytes.
struct Picture {
  std::string mime;
  TagLib::ByteVector data;
};

// The tag that speaks for the file, and the pictures it holds. `tag` is null
// when the file carries no tag at all.
struct ChosenTag {
  TagLib::Tag* tag = nullptr;
  std::optional<Picture> picture;
};

std::optional<Picture> first_id3v2_picture(TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return std::nullopt;
  const auto& frames = tag->frameListMap()["APIC"];
  for (auto* frame : frames) {
    if (auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      return Picture{apic->mimeType().to8Bit(true), apic->picture()};
    }
  }
  return std::nullopt;
}

std::optional<Picture> first_flac_picture(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  if (pictures.isEmpty()) return std::nullopt;
  return Picture{pictures.front()->mimeType().to8Bit(true), pictures.front()->data()};
}

std::string_view mp4_mime(TagLib::MP4::CoverArt::Format format) {
  switch (format) {
    case TagLib::MP4::CoverArt::PNG: return "image/png";
    case TagLib::MP4::CoverArt::BMP: return "image/bmp";
    case TagLib::MP4::CoverArt::GIF: return "image/gif";
    case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
    default: return "";
  }
}

// Each format's own tag comes first; a file's secondary tags (an ID3v1 tail
// on an MP3, an ID3v2 block in a FLAC) speak only when it has nothing else.
ChosenTag choose_tag(TagLib::File* file) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
    if (mpeg->hasID3v2Tag()) return {mpeg->ID3v2Tag(), first_id3v2_picture(mpeg->ID3v2Tag())};
    if (mpeg->hasAPETag()) return {mpeg->APETag(), std::nullopt};
    if (mpeg->hasID3v1Tag()) return {mpeg->ID3v1Tag(), std::nullopt};
    return {};
  }
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    // Picture blocks belong with the comment block in this format.
    if (flac->hasXiphComment()) return {flac->xiphComment(), first_flac_picture(flac->pictureList())};
    if (flac->hasID3v2Tag()) return {flac->ID3v2Tag(), first_id3v2_picture(flac->ID3v2Tag())};
    if (flac->hasID3v1Tag()) return {flac->ID3v1Tag(), std::nullopt};
    if (!flac->pictureList().isEmpty()) return {flac->xiphComment(true), first_flac_picture(flac->pictureList())};
    return {};
  }
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    if (wav->hasID3v2Tag()) return {wav->ID3v2Tag(), first_id3v2_picture(wav->ID3v2Tag())};
    if (wav->hasInfoTag()) return {wav->InfoTag(), std::nullopt};
    return {};
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (!mp4->hasMP4Tag()) return {};
    auto* tag = mp4->tag();
    std::optional<Picture> picture;
    if (tag->contains("covr")) {
      const auto covers = tag->item("covr").toCoverArtList();
      if (!covers.isEmpty()) picture = Picture{std::string(mp4_mime(covers.front().format())), covers.front().data()};
    }
    return {tag, std::move(picture)};
  }
  TagLib::Ogg::XiphComment* xiph = nullptr;
  if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) xiph = vorbis->tag();
  if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) xiph = opus->tag();
  if (xiph != nullptr) {
    if (xiph->isEmpty() && xiph->pictureList().isEmpty()) return {};
    return {xiph, first_flac_picture(xiph->pictureList())};
  }
  // Other formats: whatever single tag the reader offers, when it says anything.
  auto* tag = file->tag();
  if (tag == nullptr || tag->isEmpty()) return {};
  return {tag, std::nullopt};
}

// The three text fields the reply names, by their key in each tag kind.
struct FieldKeys {
  const char* id3v2;
  const char* mp4;
  const char* ape;
  const char* riff_info;
};
constexpr FieldKeys kTitle{"TIT2", "\251nam", "TITLE", "INAM"};
constexpr FieldKeys kArtist{"TPE1", "\251ART", "ARTIST", "IART"};
constexpr FieldKeys kAlbum{"TALB", "\251alb", "ALBUM", "IPRD"};

// Whether the tag holds the field at all, its text empty or not. Only tag
// kinds that keep an empty field can say so: ID3v1's fields are fixed blanks,
// and the comment-block reader drops an empty value while it reads.
bool holds_field(TagLib::Tag* tag, const FieldKeys& keys) {
  if (auto* id3v2 = dynamic_cast<TagLib::ID3v2::Tag*>(tag)) return !id3v2->frameListMap()[keys.id3v2].isEmpty();
  if (auto* mp4 = dynamic_cast<TagLib::MP4::Tag*>(tag)) return mp4->contains(keys.mp4);
  if (auto* ape = dynamic_cast<TagLib::APE::Tag*>(tag)) return ape->itemListMap().contains(keys.ape);
  if (auto* info = dynamic_cast<TagLib::RIFF::Info::Tag*>(tag)) return info->fieldListMap().contains(keys.riff_info);
  return false;
}

// A tag's text field: its text, empty when the field is there but blank, and
// none when the tag has no such field.
std::optional<std::string> text_of(TagLib::Tag* tag, const TagLib::String& text, const FieldKeys& keys) {
  if (text.isEmpty() && !holds_field(tag, keys)) return std::nullopt;
  return text.to8Bit(true);
}

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return fmt::format("Some({})", nlohmann::json(*text).dump());
}

}  // namespace

nlohmann::json to_json(const LocalTrack& track) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = track.id;
  out["title"] = track.title;
  out["artist"] = track.artist;
  out["album"] = optional_text(track.album);
  out["cover_art"] = track.cover_art;
  out["duration"] = track.duration;
  out["source"] = track.source;
  out["path"] = track.path;
  return out;
}

nlohmann::json to_json(const TrackMetadata& metadata) {
  nlohmann::json out = nlohmann::json::object();
  out["title"] = optional_text(metadata.title);
  out["artist"] = optional_text(metadata.artist);
  out["album"] = optional_text(metadata.album);
  out["duration"] = metadata.duration;
  out["cover"] = optional_text(metadata.cover);
  return out;
}

std::string_view embedded_picture_mime(std::string_view declared) {
  std::string lower(declared);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string_view known : {"image/png", "image/jpeg", "image/tiff", "image/bmp", "image/gif"}) {
    if (lower == known) return known;
  }
  return "image/jpeg";
}

std::expected<TrackMetadata, std::string> read_track_metadata(const std::filesystem::path& file) {
  MELVRA_INFO(kMetadataTarget, log::tag::io, "reading metadata from: {}", file.native());

  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    const auto reason = ec ? ec.message() : std::string("not a regular file");
    return std::unexpected(fmt::format("Failed to open file: {}", reason));
  }
  if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kMaxTaggedFileSize) {
    MELVRA_INFO(kMetadataTarget, log::tag::io, "file too large to read tags from: {} bytes", size);
    return TrackMetadata{};
  }
  if (auto sound = check_asf_header(file); !sound) {
    return std::unexpected(fmt::format("Failed to open file: {}", sound.error()));
  }
  TagLib::FileRef ref(file.c_str(), true, TagLib::AudioProperties::Average);
  if (ref.isNull()) return std::unexpected(std::string("Failed to open file: unrecognised or unreadable audio file"));
  const auto* properties = ref.audioProperties();
  // A file named like audio but holding none still opens; it has no rate.
  if (properties == nullptr || properties->sampleRate() <= 0)
    return std::unexpected(std::string("Failed to read file: no audio stream found"));

  TrackMetadata out;
  // Whole seconds, the fraction dropped.
  const int milliseconds = properties->lengthInMilliseconds();
  out.duration = milliseconds > 0 ? static_cast<std::uint32_t>(milliseconds / 1000) : 0;

  const ChosenTag chosen = choose_tag(ref.file());
  if (chosen.tag != nullptr) {
    out.title = text_of(chosen.tag, chosen.tag->title(), kTitle);
    out.artist = text_of(chosen.tag, chosen.tag->artist(), kArtist);
    out.album = text_of(chosen.tag, chosen.tag->album(), kAlbum);
    if (chosen.picture) {
      const auto& data = chosen.picture->data;
      const std::string_view bytes(data.data(), data.size());
      out.cover = fmt::format("data:{};base64,{}", embedded_picture_mime(chosen.picture->mime),
                              core::base64_encode(bytes));
      MELVRA_INFO(kMetadataTarget, log::tag::io, "cover art extracted, size: {} bytes", data.size());
    }
  }

  MELVRA_INFO(kMetadataTarget, log::tag::io,
              "metadata extracted: title={}, artist={}, album={}, duration={}s, has_cover={}", debug_text(out.title),
              debug_text(out.artist), debug_text(out.album), out.duration, out.cover.has_value());
  return out;
}

}  // namespace melvra::modules

namespace melvra::core::json {

Result<modules::FrontendSong> Reader<modules::FrontendSong>::read(const nlohmann::json& value) {
  if (value.is_array() && value.size() == 7) {
    nlohmann::json padded = value;
    padded.push_back(nullptr);
    return detail::read_record(modules::frontend_song_shape(), padded);
  }
  return detail::read_record(modules::frontend_song_shape(), value);
}

}  // namespace melvra::core::json
