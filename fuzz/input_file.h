// Readers that take a path get each input as a file: one private temporary
// folder for the run (removed when the run ends normally), the file written
// anew for every input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

#include "core/files.h"

namespace melvra::fuzz {

inline std::filesystem::path input_file(std::string_view name, std::string_view bytes) {
  static const core::PrivateTempDir folder = [] {
    auto made = core::PrivateTempDir::create("melvra-fuzz-");
    if (!made) std::abort();
    return std::move(*made);
  }();
  const auto file = folder.path() / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

}  // namespace melvra::fuzz
