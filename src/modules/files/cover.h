// Cover pictures on their way into an audio file's tag.
//
//   auto picture = prepare_cover_picture({bytes, cover_mime_type(content_type)});
//   write_track_tags(path, title, artist, album, picture);
//
// `cover_mime_type` turns whatever names a picture's kind (a MIME type, a
// file extension, an address) into a MIME type. `prepare_cover_picture`
// then looks at the bytes themselves, which decide: PNG, JPEG, GIF and TIFF
// keep their bytes and get their own type; WebP, BMP and ICO are decoded and
// re-encoded as JPEG; only bytes of no known kind keep the type they came
// with. Pictures come from outside, so decoding is capped: more than
// `kMaxCoverBytes` of input or more than `kMaxCoverPixels` pixels (read from
// the picture's header) are not decoded, and the process decodes one cover
// at a time. A picture that is not decoded or encoded keeps its bytes.
//
// Pure functions, safe on any thread; they block on the CPU, and on the one
// decode under way elsewhere: run them on the blocking pool.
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
inline constexpr std::uint64_t kMaxCoverPixels = 16'000'000;

struct CoverPicture {
  std::vector<std::uint8_t> bytes;
  std::string mime;

  friend bool operator==(const CoverPicture&, const CoverPicture&) = default;
};

// Lower-cased, the first piece the text contains decides: "png", "gif",
// "bmp", "tiff" or "tif", "webp"; anything else (nothing included) is JPEG.
std::string cover_mime_type(std::optional<std::string_view> type_text);

// The bytes decide the type: WebP, BMP and ICO re-encoded as JPEG
// (transparent parts over white) where they can be; every other picture
// unchanged, with the type of its kind when its bytes show one.
CoverPicture prepare_cover_picture(CoverPicture picture);

}  // namespace melvra::modules
