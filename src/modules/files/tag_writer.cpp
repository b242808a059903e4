#include "modules/files/tag_writer.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "api/error_filter.h"
#include "modules/files/asf_header.h"

namespace melvra::modules {

namespace {

namespace fs = std::filesystem;

// The tag a write goes to, how a picture joins it (empty for tags that hold
// no pictures) and how the file is saved with its other tags kept.
struct Target {
  TagLib::Tag* tag = nullptr;
  std::function<void(const CoverPicture&)> add_picture;
  std::function<bool()> save;
};

TagLib::ByteVector byte_vector(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

TagLib::String utf8(const std::string& text) { return {text, TagLib::String::UTF8}; }

std::function<void(const CoverPicture&)> id3v2_pictures(TagLib::ID3v2::Tag* tag) {
  return [tag](const CoverPicture& picture) {
    auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setMimeType(picture.mime);
    frame->setDescription(TagLib::String());
    frame->setPicture(byte_vector(picture.bytes));
    tag->addFrame(frame.release());  // the tag owns its frames
  };
}

std::unique_ptr<TagLib::FLAC::Picture> flac_picture(const CoverPicture& picture) {
  auto out = std::make_unique<TagLib::FLAC::Picture>();
  out->setType(TagLib::FLAC::Picture::FrontCover);
  out->setMimeType(picture.mime);
  out->setDescription(TagLib::String());
  out->setData(byte_vector(picture.bytes));
  return out;
}

TagLib::MP4::CoverArt::Format mp4_format(std::string_view mime) {
  if (mime == kMimePng) return TagLib::MP4::CoverArt::PNG;
  if (mime == kMimeJpeg) return TagLib::MP4::CoverArt::JPEG;
  if (mime == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  if (mime == "image/gif") return TagLib::MP4::CoverArt::GIF;
  return TagLib::MP4::CoverArt::Unknown;
}

Target mpeg_target(TagLib::MPEG::File* mpeg) {
  Target out;
  out.save = [mpeg] {
    return mpeg->save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4,
                      TagLib::File::DoNotDuplicate);
  };
  // APE and ID3v1 tags keep no list of pictures.
  if (mpeg->hasID3v2Tag() || (!mpeg->hasAPETag() && !mpeg->hasID3v1Tag())) {
    out.tag = mpeg->ID3v2Tag(true);
    out.add_picture = id3v2_pictures(mpeg->ID3v2Tag());
  } else {
    out.tag = mpeg->hasAPETag() ? static_cast<TagLib::Tag*>(mpeg->APETag()) : mpeg->ID3v1Tag();
  }
  return out;
}

Target flac_target(TagLib::FLAC::File* flac) {
  Target out;
  out.save = [flac] { return flac->save(); };
  if (flac->hasXiphComment() || (!flac->hasID3v2Tag() && !flac->hasID3v1Tag())) {
    out.tag = flac->xiphComment(true);
    // Pictures of this format are blocks of their own beside the comment.
    out.add_picture = [flac](const CoverPicture& picture) { flac->addPicture(flac_picture(picture).release()); };
  } else if (flac->hasID3v2Tag()) {
    out.tag = flac->ID3v2Tag();
    out.add_picture = id3v2_pictures(flac->ID3v2Tag());
  } else {
    out.tag = flac->ID3v1Tag();
  }
  return out;
}

Target wav_target(TagLib::RIFF::WAV::File* wav) {
  Target out;
  out.save = [wav] { return wav->save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4); };
  if (!wav->hasID3v2Tag() && wav->hasInfoTag()) {
    out.tag = wav->InfoTag();
  } else {
    out.tag = wav->ID3v2Tag();
    out.add_picture = id3v2_pictures(wav->ID3v2Tag());
  }
  return out;
}

Target mp4_target(TagLib::MP4::File* mp4) {
  Target out;
  out.save = [mp4] { return mp4->save(); };
  auto* tag = mp4->tag();  // an empty item list when the file has none
  out.tag = tag;
  if (tag != nullptr) {
    out.add_picture = [tag](const CoverPicture& picture) {
      TagLib::MP4::CoverArtList covers;
      if (tag->contains("covr")) covers = tag->item("covr").toCoverArtList();
      covers.append(TagLib::MP4::CoverArt(mp4_format(picture.mime), byte_vector(picture.bytes)));
      tag->setItem("covr", covers);
    };
  }
  return out;
}

Target choose_target(TagLib::File* file) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) return mpeg_target(mpeg);
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) return flac_target(flac);
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return wav_target(wav);
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) return mp4_target(mp4);
  Target out;
  out.save = [file] { return file->save(); };
  out.tag = file->tag();
  // Ogg Vorbis, Opus and the other Ogg kinds: pictures go into the comment.
  if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(out.tag)) {
    out.add_picture = [xiph](const CoverPicture& picture) { xiph->addPicture(flac_picture(picture).release()); };
  }
  return out;
}

bool is_blank(const std::optional<std::string>& value) {
  return !value || std::ranges::all_of(*value, [](unsigned char c) { return std::isspace(c) != 0; });
}

std::unexpected<std::string> filtered(std::string text) { return std::unexpected(api::sanitize_error_text(text)); }

}  // namespace

std::expected<void, std::string> write_track_tags(const fs::path& file, const std::optional<std::string>& title,
                                                  const std::optional<std::string>& artist,
                                                  const std::optional<std::string>& album,
                                                  const std::optional<CoverPicture>& picture) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    return filtered(fmt::format("cannot open {}: {}", file.native(), ec ? ec.message() : "not a regular file"));
  }
  if (auto sound = check_asf_header(file); !sound) {
    return filtered(fmt::format("cannot open {}: {}", file.native(), sound.error()));
  }
  TagLib::FileRef ref(file.c_str(), true, TagLib::AudioProperties::Average);
  if (ref.isNull()) return filtered(fmt::format("cannot open {}: not a recognised audio file", file.native()));
  // A file named like audio but holding none still opens; it has no rate.
  if (!ref.file()->isValid() || ref.audioProperties() == nullptr || ref.audioProperties()->sampleRate() <= 0) {
    return filtered(fmt::format("cannot read {}: its tags or audio properties are damaged", file.native()));
  }

  const Target target = choose_target(ref.file());
  if (target.tag == nullptr) return std::unexpected(std::string("Failed to create primary tag"));

  if (!is_blank(title)) target.tag->setTitle(utf8(*title));
  if (!is_blank(artist)) target.tag->setArtist(utf8(*artist));
  if (!is_blank(album)) target.tag->setAlbum(utf8(*album));
  if (picture && target.add_picture) target.add_picture(*picture);

  if (ref.file()->readOnly() || !target.save()) {
    return filtered(fmt::format("cannot save the tags of {}: the file could not be written", file.native()));
  }
  return {};
}

std::expected<void, std::string> write_tags_with_cover_job(const fs::path& file,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<std::string>& artist,
                                                           const std::optional<std::string>& album,
                                                           const std::optional<CoverPicture>& picture) {
  return write_track_tags(file, title, artist, album, picture);
}

std::expected<void, std::string> write_tags_job(const fs::path& file, const std::optional<std::string>& title,
                                                const std::optional<std::string>& artist,
                                                const std::optional<std::string>& album) {
  return write_track_tags(file, title, artist, album, std::nullopt);
}

}  // namespace melvra::modules
