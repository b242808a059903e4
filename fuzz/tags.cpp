// Tag reading on small audio files. The first input byte picks the file
// name's extension (the tag library chooses its reader by it); the rest is
// the file, written to a private temporary folder.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/storage.h"
#include "fuzz_support.h"
#include "modules/files/track.h"

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 16> kExtensions = {
    "mp3", "flac", "ogg", "opus", "m4a", "wav", "aiff", "wma", "ape", "wv", "mpc", "spx", "tta", "mp4", "oga", "aac"};

const fs::path& folder() {
  static const fs::path made = [] {
    std::string pattern = (fs::temp_directory_path() / "melvra-fuzz-tags-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path path = pattern;
    // Left behind by a crash, but never by a run that ends normally.
    static const struct Remover {
      fs::path path;
      ~Remover() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } remover{path};
    return path;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  melvra::fuzz::Input input(data, size);
  const auto extension = kExtensions[input.byte() % kExtensions.size()];
  const fs::path file = folder() / ("input." + std::string(extension));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto bytes = input.rest_text();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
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
