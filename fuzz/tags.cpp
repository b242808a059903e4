// Tag reading on small audio files. The first input byte picks the file
// name's extension (the tag library chooses its reader by it); the rest is
// the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/storage.h"
#include "fuzz_support.h"
#include "input_file.h"
#include "modules/files/track.h"

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 16> kExtensions = {
    "mp3", "flac", "ogg", "opus", "m4a", "wav", "aiff", "wma", "ape", "wv", "mpc", "spx", "tta", "mp4", "oga", "aac"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const auto extension = kExtensions[input.byte() % kExtensions.size()];
  const fs::path file = melvra::fuzz::input_file("input." + std::string(extension), input.rest_text());
  const auto metadata = melvra::modules::read_track_metadata(file);
  if (!metadata) {
    FUZZ_CHECK(metadata.error().starts_with("Failed to"));
    return 0;
  }
  // What reaches the page is JSON text.
  const std::string text = melvra::modules::to_json(*metadata).dump();
  FUZZ_CHECK(melvra::core::is_valid_utf8(text));
  return 0;
}
