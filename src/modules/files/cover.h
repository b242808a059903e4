// Cover pictures on their way into an audio file's tag.
//
//   auto picture = prepare_cover_picture({bytes, cover_mime_type(content_type)});
//   write_track_tags(path, title, artist, album, picture);
//
// `cover_mime_type` turns whatever names a picture's kind (a MIME type, a
// file extension, an address) into the MIME type the tag declares.
// `prepare_cover_picture` keeps PNG and JPEG as they are and re-encodes any
// other picture it can decode (WebP, BMP, ICO; the kind is read from the
// bytes, not from the declared type) as JPEG. Pictures come from outside, so
// decoding is capped: more than `kMaxCoverBytes` of input or more than
// `kMaxCoverPixels` pixels are not decoded. Whatever cannot be decoded or
// encoded is handed back exactly as it came.
//
// Pure functions, safe on any thread; they block only on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::modules {

inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeJpeg = "image/jpeg";

inline constexpr std::size_t kMaxCoverBytes = std::size_t{16} << 20;
inline constexpr std::uint64_t kMaxCoverPixels = 40'000'000;

struct CoverPicture {
  std::vector<std::uint8_t> bytes;
  std::string mime;

  friend bool operator==(const CoverPicture&, const CoverPicture&) = default;
};

// Lower-cased, the first piece the text contains decides: "png", "gif",
// "bmp", "tiff" or "tif", "webp"; anything else (nothing included) is JPEG.
std::string cover_mime_type(std::optional<std::string_view> type_text);

// PNG and JPEG unchanged; anything else decoded by content and re-encoded as
// JPEG (transparent parts over white), or unchanged when that fails.
CoverPicture prepare_cover_picture(CoverPicture picture);

}  // namespace melvra::modules
