/*
 * Turns a cover's raw bytes into something a tag can hold. prepare_cover_picture asks kind_of for
 * the format, and WebP, BMP and icon bytes go through decode into an Image and on through
 * encode_jpeg; other known kinds keep their bytes and just get a matching type. Decoders answer
 * with an empty optional when the input is cut short, too large or of a form they don't handle,
 * and the caller falls back to the original bytes. Sizes are checked against the pixel cap before
 * pixel memory is allocated. The shared state is decode_gate, held from decoding through encoding.
 */
#include "modules/files/cover.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <utility>

#include <jpeglib.h>
#include <webp/decode.h>

#include "framework/api/core_commands.h"

namespace melvra::modules {

namespace {

using Span = std::span<const std::uint8_t>;

// Rows run top to bottom with no padding, four bytes a pixel in the order red, green, blue, alpha,
// so pixel (x, y) starts at (y * width + x) * 4.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The integer readers do no bounds check: the caller must know that the bytes from `at` on lie
// within the span.
std::uint16_t u16le(Span s, std::size_t at) { return static_cast<std::uint16_t>(s[at] | (s[at + 1] << 8)); }
std::uint32_t u32le(Span s, std::size_t at) {
  return static_cast<std::uint32_t>(s[at]) | (static_cast<std::uint32_t>(s[at + 1]) << 8) |
         (static_cast<std::uint32_t>(s[at + 2]) << 16) | (static_cast<std::uint32_t>(s[at + 3]) << 24);
}
std::uint32_t u32be(Span s, std::size_t at) {
  return (static_cast<std::uint32_t>(s[at]) << 24) | (static_cast<std::uint32_t>(s[at + 1]) << 16) |
         (static_cast<std::uint32_t>(s[at + 2]) << 8) | static_cast<std::uint32_t>(s[at + 3]);
}

// The size is compared first, so a span shorter than the prefix gives false and is not read past
// its end.
bool starts_with(Span s, std::initializer_list<std::uint8_t> prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}
bool is_png(Span s) { return starts_with(s, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}); }

// What a picture is, read from its first bytes; the type it was sent with
// says nothing about that.
enum class Kind { unknown, png, jpeg, gif, tiff, bmp, ico, webp };

Kind kind_of(Span s) {
  if (is_png(s)) return Kind::png;
  if (starts_with(s, {0xFF, 0xD8, 0xFF})) return Kind::jpeg;
  if (starts_with(s, {'G', 'I', 'F', '8', '7', 'a'}) || starts_with(s, {'G', 'I', 'F', '8', '9', 'a'}))
    return Kind::gif;
  if (starts_with(s, {'I', 'I', 42, 0}) || starts_with(s, {'M', 'M', 0, 42})) return Kind::tiff;
  // RIFF is a container that WAV files use too, so the form name at bytes 8 to 11 has to match as
  // well.
  if (s.size() >= 12 && starts_with(s, {'R', 'I', 'F', 'F'}) && s[8] == 'W' && s[9] == 'E' && s[10] == 'B' &&
      s[11] == 'P') {
    return Kind::webp;
  }
  // Two letters alone are too little: the information header's size must be
  // one that bitmaps have.
  if (starts_with(s, {'B', 'M'}) && s.size() >= 18) {
    // A BMP file header takes 14 bytes, so the information header, which opens with its own size,
    // starts at offset 14.
    const std::uint32_t header = u32le(s, 14);
    if (header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
        header == 124) {
      return Kind::bmp;
    }
  }
  // An icon (or cursor) file with at least one picture in its directory.
  if ((starts_with(s, {0, 0, 1, 0}) || starts_with(s, {0, 0, 2, 0})) && s.size() >= 6 + 16 && u16le(s, 4) > 0) {
    // The 6 + 16 bytes asked for above are the directory's header and one entry.
    return Kind::ico;
  }
  return Kind::unknown;
}

std::string_view mime_of(Kind kind) {
  switch (kind) {
    case Kind::png: return kMimePng;
    case Kind::jpeg: return kMimeJpeg;
    case Kind::gif: return "image/gif";
    case Kind::tiff: return "image/tiff";
    case Kind::bmp: return "image/bmp";
    case Kind::ico: return "image/vnd.microsoft.icon";
    case Kind::webp: return "image/webp";
    case Kind::unknown: break;
  }
  return {};
}

// The 64-bit product cannot wrap for sides that came from 32-bit fields. 4000 by 4000 gives
// exactly 16,000,000 and passes; 4001 by 4000 does not.
bool fits(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxCoverPixels;
}

// A PNG inside an icon, through the framework's decoder once the size its
// header declares is known to be within the cap.
std::optional<Image> decode_png(Span s) {
  // After the 8-byte signature come a 4-byte chunk length and the chunk's name at 12, then the
  // width at 16 and the height at 20, both big-endian. That is why 24 bytes are needed before
  // anything is read.
  constexpr std::array<std::uint8_t, 4> kHeaderChunk = {'I', 'H', 'D', 'R'};
  if (s.size() < 24 || !std::equal(kHeaderChunk.begin(), kHeaderChunk.end(), s.begin() + 12) ||
      !fits(u32be(s, 16), u32be(s, 20))) {
    return std::nullopt;
  }
  auto icon = fw::decode_image(fw::Bytes(s.begin(), s.end()));
  // The size is checked again on the decoded result, since the first check went by the header
  // alone.
  if (!icon || !fits(icon->width, icon->height)) return std::nullopt;
  return Image{icon->width, icon->height, std::move(icon->rgba)};
}

std::optional<Image> decode_webp(Span s) {
  int width = 0;
  int height = 0;
  // WebPGetInfo parses just the header, so an oversized picture is turned away before the buffer
  // below is allocated.
  if (WebPGetInfo(s.data(), s.size(), &width, &height) == 0 || !fits(width, height)) return std::nullopt;
  Image out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  // The last argument is the row stride in bytes; width * 4 leaves no gap between rows, as Image
  // requires.
  if (WebPDecodeRGBAInto(s.data(), s.size(), out.rgba.data(), out.rgba.size(), width * 4) == nullptr) {
    return std::nullopt;
  }
  return out;
}

// One channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  // Example: mask 0x03E0 has five trailing zero bits, so shift is 5 and max is 31, the largest
  // value the channel can hold.
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  // With max 31, a raw 31 becomes 255 and a raw 16 becomes 16 * 255 / 31 = 131. The product is 64
  // bits wide because a mask may cover up to 32 bits. The early return for an absent channel also
  // keeps max = 0 out of the division.
  std::uint8_t take(std::uint32_t pixel, std::uint8_t when_absent) const {
    if (mask == 0) return when_absent;
    return static_cast<std::uint8_t>(std::uint64_t{(pixel & mask) >> shift} * 255u / max);
  }
};

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

// A device-independent bitmap: `dib` starts at its information header and
// runs to the end of what the container holds; `pixels_at` is where the
// pixel rows start (within `dib`), when the container says so. An icon's
// bitmap is twice as high as the picture (colour rows, then a 1-bit mask).
std::optional<Image> decode_dib(Span dib, std::optional<std::size_t> pixels_at, bool icon) {
  if (dib.size() < 12) return std::nullopt;
  const std::uint32_t header = u32le(dib, 0);
  // Held in 64 bits so that negating the lowest 32-bit height further down cannot overflow.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bpp = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t colors_used = 0;
  std::size_t palette_entry = 4;
  // Moves forward past masks and palette as they are read; it ends up as the start of the pixels
  // when the container gives none.
  std::size_t after_header = header;
  std::array<std::uint32_t, 4> masks{};  // r, g, b, a
  bool masks_given = false;
  if (header == 12) {
    width = u16le(dib, 4);
    height = static_cast<std::int16_t>(u16le(dib, 6));
    bpp = u16le(dib, 10);
    palette_entry = 3;
  } else if (header >= 40 && dib.size() >= header) {
    width = static_cast<std::int32_t>(u32le(dib, 4));
    height = static_cast<std::int32_t>(u32le(dib, 8));
    bpp = u16le(dib, 14);
    compression = u32le(dib, 16);
    colors_used = u32le(dib, 32);
    if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
      // Version 1 headers carry the masks after themselves, later ones inside.
      const std::size_t count = compression == kBiAlphaBitfields ? 4 : 3;
      // Masks that follow a 40-byte header push the palette and pixels back by 12 or 16 bytes; in
      // a longer header they are already counted in its size.
      if (header == 40) after_header += count * 4;
      if (dib.size() < 40 + count * 4) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i) masks[i] = u32le(dib, 40 + i * 4);
      masks_given = true;
    }
    // The header is at least 56 bytes here and lies within `dib`, so the alpha mask at 52 to 55
    // can be read.
    if (header >= 56 && masks_given && compression == kBiBitfields) masks[3] = u32le(dib, 52);
  } else {
    return std::nullopt;
  }
  if (compression != kBiRgb && compression != kBiBitfields && compression != kBiAlphaBitfields) return std::nullopt;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return std::nullopt;
  if (masks_given && bpp != 16 && bpp != 32) return std::nullopt;

  // A negative height marks rows stored from the top down. The sign has to go before the halving
  // and the size check, which work on the plain height: an icon declaring 64 comes out as 32 rows.
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (icon) height /= 2;
  if (width <= 0 || height <= 0 || !fits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
    return std::nullopt;

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    // Zero means a full palette, 256 entries at 8 bits. A larger declared count is cut to what an
    // index can reach, which also bounds the loop below.
    std::size_t count = colors_used != 0 ? colors_used : (std::size_t{1} << bpp);
    count = std::min<std::size_t>(count, std::size_t{1} << bpp);
    if (after_header + count * palette_entry > dib.size()) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = after_header + i * palette_entry;
      // Palette entries are stored blue, green, red; the order is turned round here so that the
      // pixel loop can copy them straight.
      palette.push_back({dib[at + 2], dib[at + 1], dib[at]});
    }
    after_header += count * palette_entry;
  }
  if (!masks_given) {
    // Without masks of its own a 16-bit pixel is five bits each of red, green and blue, with the
    // top bit unused.
    if (bpp == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
    // A 32-bit icon has an alpha byte; a plain 32-bit bitmap's fourth byte is padding.
    if (bpp == 32) masks = {0x00FF0000, 0x0000FF00, 0x000000FF, icon ? 0xFF000000u : 0u};
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);

  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  // Rows are padded to a multiple of four bytes: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 =
  // 3 words, so 12 bytes for 9 of colour.
  const std::size_t stride = (bpp * w + 31) / 32 * 4;
  const std::size_t start = pixels_at.value_or(after_header);
  // Dividing the remaining bytes by the stride avoids a product that could overflow. The stride is
  // at least 4, because the width is known to be positive. Past this point each row's subspan lies
  // within `dib`.
  if (start > dib.size() || (dib.size() - start) / stride < h) return std::nullopt;

  Image out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::vector<std::uint8_t>(w * h * 4)};
  bool any_alpha = false;
  for (std::size_t row = 0; row < h; ++row) {
    // Bitmaps normally store the bottom row first, so the first stored row lands in the last row
    // of the output.
    const std::size_t y = top_down ? row : h - 1 - row;
    const Span line = dib.subspan(start + row * stride, stride);
    std::uint8_t* px = out.rgba.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x, px += 4) {
      if (bpp <= 8) {
        const std::size_t bit = x * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and takes the
        // high half of the byte, x = 1 shifts by 0 and takes the low half.
        const unsigned index = (line[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette may be shorter than the index range, so an index beyond it gives black instead
        // of reading past the vector.
        const auto colour = index < palette.size() ? palette[index] : std::array<std::uint8_t, 3>{};
        px[0] = colour[0], px[1] = colour[1], px[2] = colour[2], px[3] = 255;
      } else if (bpp == 24) {
        px[0] = line[x * 3 + 2], px[1] = line[x * 3 + 1], px[2] = line[x * 3], px[3] = 255;
      } else {
        const std::uint32_t pixel = bpp == 16 ? u16le(line, x * 2) : u32le(line, x * 4);
        px[0] = red.take(pixel, 0), px[1] = green.take(pixel, 0), px[2] = blue.take(pixel, 0);
        // A bitmap without an alpha mask gets 255 here, fully opaque.
        px[3] = alpha.take(pixel, 255);
        any_alpha = any_alpha || px[3] != 0;
      }
    }
  }
  // Writers that leave the alpha channel at zero mean an opaque picture.
  if (alpha.mask != 0 && !any_alpha) {
    for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  }
  // Below 32 bits an icon says what is transparent with its 1-bit mask.
  if (icon && bpp < 32) {
    const std::size_t mask_stride = (w + 31) / 32 * 4;
    const std::size_t mask_at = start + stride * h;
    // A mask that is missing or cut short is ignored: the picture is still returned, without that
    // transparency.
    if (mask_at <= dib.size() && (dib.size() - mask_at) / mask_stride >= h) {
      for (std::size_t row = 0; row < h; ++row) {
        const std::size_t y = top_down ? row : h - 1 - row;
        const Span line = dib.subspan(mask_at + row * mask_stride, mask_stride);
        for (std::size_t x = 0; x < w; ++x) {
          // A set bit means transparent, highest bit first. `y` is computed as for the colour
          // rows, so both land on the same pixel.
          if ((line[x / 8] >> (7 - x % 8)) & 1u) out.rgba[(y * w + x) * 4 + 3] = 0;
        }
      }
    }
  }
  return out;
}

std::optional<Image> decode_bmp(Span s) {
  if (s.size() < 14 + 12) return std::nullopt;
  // This offset counts from the start of the file, while decode_dib counts from the information
  // header, hence the 14 taken off below. Refusing values under 26 also keeps that subtraction
  // from wrapping.
  const std::uint32_t pixels = u32le(s, 10);
  if (pixels < 14 + 12) return std::nullopt;
  return decode_dib(s.subspan(14), pixels - 14, false);
}

// The largest picture of an icon file, stored as PNG or as a bitmap.
std::optional<Image> decode_ico(Span s) {
  if (s.size() < 6) return std::nullopt;
  const std::size_t count = u16le(s, 4);
  std::optional<Span> best;
  std::uint64_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + i * 16;
    if (entry + 16 > s.size()) break;
    // One byte cannot hold 256, so the directory writes that side as 0.
    const std::uint64_t w = s[entry] == 0 ? 256 : s[entry];
    const std::uint64_t h = s[entry + 1] == 0 ? 256 : s[entry + 1];
    const std::size_t size = u32le(s, entry + 8);
    const std::size_t offset = u32le(s, entry + 12);
    // Entries pointing outside the file are passed over and the rest still get their chance. The
    // offset is tested first, so the subtraction cannot wrap.
    if (offset > s.size() || size > s.size() - offset) continue;
    // The strict comparison keeps the first of several equally large entries. The directory's size
    // serves just for this choice; the decoders go by the picture's own header.
    if (w * h > best_area) {
      best_area = w * h;
      best = s.subspan(offset, size);
    }
  }
  if (!best) return std::nullopt;
  if (is_png(*best)) return decode_png(*best);
  return decode_dib(*best, std::nullopt, true);
}

std::optional<Image> decode(Kind kind, Span s) {
  switch (kind) {
    case Kind::webp: return decode_webp(s);
    case Kind::bmp: return decode_bmp(s);
    case Kind::ico: return decode_ico(s);
    default: return std::nullopt;
  }
}

// `manager` must stay the first member: the error handler gets a pointer to it and casts that back
// to the whole struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

// libjpeg reports errors by a long jump back here, so this frame holds
// nothing with a destructor: the caller owns the row and the output. JPEG
// has no transparency: transparent parts are laid over white, a row at a
// time.
bool run_jpeg_encoder(jpeg_compress_struct* info, JpegError* error, const Image* image, std::uint8_t* row,
                      unsigned char** out, unsigned long* out_size) {
  // Must come before the first libjpeg call, since any of them may jump back here. One case is a
  // 70000 by 1 picture, which meets the pixel cap but is wider than JPEG allows.
  if (setjmp(error->jump) != 0) return false;
  jpeg_create_compress(info);
  jpeg_mem_dest(info, out, out_size);
  info->image_width = image->width;
  info->image_height = image->height;
  info->input_components = 3;
  info->in_color_space = JCS_RGB;
  // Picks its defaults from in_color_space, so that field has to be set first.
  jpeg_set_defaults(info);
  jpeg_start_compress(info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image->width) * 4;
  while (info->next_scanline < info->image_height) {
    const std::uint8_t* rgba = image->rgba.data() + stride * info->next_scanline;
    for (std::size_t x = 0; x < image->width; ++x, rgba += 4) {
      const unsigned a = rgba[3];
      for (std::size_t c = 0; c < 3; ++c) {
        // Alpha 0 gives 255, alpha 255 keeps the colour, and black at alpha 128 gives 255 * 127 /
        // 255 = 127.
        row[x * 3 + c] = static_cast<std::uint8_t>((rgba[c] * a + 255 * (255 - a)) / 255);
      }
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(info, rows, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Image& image) {
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
  jpeg_compress_struct info{};
  JpegError error;
  // The error manager is attached before jpeg_create_compress runs, because that call already
  // reports its errors through it.
  info.err = jpeg_std_error(&error.manager);
  // libjpeg's default handler ends the process; this one returns control to the setjmp in
  // run_jpeg_encoder, so a bad picture just fails to encode.
  error.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1);
  };
  error.manager.output_message = [](j_common_ptr) {};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool done = run_jpeg_encoder(&info, &error, &image, row.data(), &buffer, &size);
  jpeg_destroy_compress(&info);
  std::optional<std::vector<std::uint8_t>> out;
  if (done && buffer != nullptr) out.emplace(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// A decoded cover of the largest size allowed holds 64 MB of pixels: the
// process decodes one at a time, whoever asks.
std::mutex decode_gate;

}  // namespace

std::string cover_mime_type(std::optional<std::string_view> type_text) {
  // Absent text becomes an empty string, which contains none of the pieces and so ends as JPEG.
  std::string lower(type_text.value_or(std::string_view{}));
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto has = [&lower](std::string_view piece) { return lower.find(piece) != std::string::npos; };
  // The order of the tests decides, not the position in the text: "a.gif?as=png" gives PNG.
  if (has("png")) return std::string(kMimePng);
  if (has("gif")) return "image/gif";
  if (has("bmp")) return "image/bmp";
  if (has("tiff") || has("tif")) return "image/tiff";
  if (has("webp")) return "image/webp";
  return std::string(kMimeJpeg);
}

CoverPicture prepare_cover_picture(CoverPicture picture) {
  const Kind kind = kind_of(picture.bytes);
  if (kind == Kind::unknown) return picture;
  if ((kind == Kind::webp || kind == Kind::bmp || kind == Kind::ico) && picture.bytes.size() <= kMaxCoverBytes) {
    std::optional<std::vector<std::uint8_t>> jpeg;
    {
      // The lock spans decoding and encoding, and the decoded pixels are freed before it is
      // released, so two full-size images are not held at once.
      const std::lock_guard one_at_a_time(decode_gate);
      if (const auto image = decode(kind, picture.bytes)) jpeg = encode_jpeg(*image);
    }
    if (jpeg) return {std::move(*jpeg), std::string(kMimeJpeg)};
  }
  // Reached by kinds that are kept as they are, and by WebP, BMP and icon bytes that were over the
  // size limit or failed to convert. These get their true type, whatever type came with them.
  picture.mime = std::string(mime_of(kind));
  return picture;
}

}  // namespace melvra::modules
