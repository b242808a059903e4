// Runs every file of a seed corpus through one fuzz target, as libFuzzer
// would run them, without libFuzzer:
//
//   fuzz_replay <target> <folder or file>...
//
// A target that finds a fault aborts, which fails the run. A folder without
// any file fails too, so that a corpus that went missing is noticed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "replay.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const auto& table = melvra::fuzz::targets();
  const auto target = argc > 1 ? table.find(argv[1]) : table.end();
  if (argc < 3 || target == table.end()) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <folder or file>...\ntargets:");
    for (const auto& [name, entry] : table) std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> files;
  for (int index = 2; index < argc; ++index) {
    const fs::path given = argv[index];
    if (!fs::is_directory(given)) {
      files.push_back(given);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(given)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);
  if (files.empty()) {
    std::fprintf(stderr, "no input for %s\n", argv[1]);
    return 1;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A copy of exactly the input's size, so that a read past its end is
    // caught by the sanitizers of an instrumented build.
    const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    std::fprintf(stderr, "%s\n", file.c_str());
    target->second(data.get(), bytes.size());
  }
  std::printf("%s: %zu inputs\n", argv[1], files.size());
  return 0;
}
