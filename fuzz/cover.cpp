// Cover pictures as they come from outside: the first input byte picks the
// type text they are sent with, the rest are the picture's bytes (the
// readers of BMP, ICO with its bitmaps and PNGs, and WebP are chosen by
// those bytes). What comes back is the input's bytes or a JPEG made from a
// picture of a kind that is converted.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "modules/files/cover.h"

namespace {

constexpr std::array<std::optional<std::string_view>, 7> kTypes = {
    std::nullopt, "image/png", "image/jpeg", "image/webp", "image/bmp", "image/x-icon", "application/octet-stream"};

bool starts_with(const std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const auto type = kTypes[input.byte() % kTypes.size()];
  const std::vector<std::uint8_t> bytes(input.rest().begin(), input.rest().end());
  const auto prepared = melvra::modules::prepare_cover_picture({bytes, melvra::modules::cover_mime_type(type)});
  FUZZ_CHECK(!prepared.mime.empty());
  if (prepared.bytes == bytes) return 0;
  FUZZ_CHECK(prepared.mime == "image/jpeg");
  FUZZ_CHECK(starts_with(prepared.bytes, {0xFF, 0xD8, 0xFF}));
  FUZZ_CHECK(starts_with(bytes, {'R', 'I', 'F', 'F'}) || starts_with(bytes, {'B', 'M'}) || starts_with(bytes, {0, 0}));
  return 0;
}
