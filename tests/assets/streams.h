// Helpers of the asset tests: Brotli streams made here, and the fixture
// front end's files as they are on disk.
#pragma once

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/api/types.h"

namespace melvra::test {

inline fw::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline fw::Bytes brotli_compress(const fw::Bytes& input, int quality = 5) {
  fw::Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

inline std::filesystem::path fixture_dir() { return MELVRA_ASSET_FIXTURE_DIR; }

// Every file of the fixture front end under its table path ("/" + relative path).
inline std::map<std::string, fw::Bytes> fixture_files() {
  std::map<std::string, fw::Bytes> files;
  const auto root = fixture_dir();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + entry.path().lexically_relative(root).generic_string()] =
        fw::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

}  // namespace melvra::test
