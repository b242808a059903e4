// The older-settings reader on a data folder that holds the input as a file.
// The first byte picks what the rest is: a key-value store (melvra.mdb), a
// database (settings.db), or a database and its write-ahead log, split where
// the next two bytes say. Whatever the bytes, the read answers null, the
// three tables or an error text the page can take, leaves the files as they
// were, and leaves no temporary copy behind.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/legacy.h"
#include "core/storage.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
namespace core = melvra::core;

namespace {

struct Folders {
  core::PrivateTempDir root;
  fs::path data;
  fs::path tmp;  // the reader's temporary folder: TMPDIR
};

// Removed when the run ends normally; left behind by a crash.
Folders& folders() {
  static Folders made = [] {
    auto root = core::PrivateTempDir::create("melvra-fuzz-legacy-");
    if (!root) std::abort();
    const fs::path base = root->path();
    Folders out{std::move(*root), base / "melvra", base / "tmp"};
    fs::create_directories(out.data);
    fs::create_directories(out.tmp);
    ::setenv("TMPDIR", out.tmp.c_str(), 1);
    return out;
  }();
  return made;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Folders& f = folders();
  melvra::fuzz::Input input(data, size);
  const int kind = input.byte() % 3;
  std::vector<std::pair<fs::path, std::string>> files;
  if (kind == 0) {
    files.emplace_back(f.data / "melvra.mdb", std::string(input.rest_text()));
  } else {
    const std::size_t split = kind == 2 ? input.u16() : SIZE_MAX;
    const std::string_view rest = input.rest_text();
    const std::string_view database = rest.substr(0, std::min(split, rest.size()));
    files.emplace_back(f.data / "settings.db", std::string(database));
    if (kind == 2) files.emplace_back(f.data / "settings.db-wal", std::string(rest.substr(database.size())));
  }

  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(f.data)) fs::remove_all(entry.path(), ignored);
  for (const auto& [path, bytes] : files) write_file(path, bytes);

  const auto result = core::read_legacy_settings_db(f.data);
  if (result) {
    FUZZ_CHECK(result->is_null() || (result->is_object() && result->size() == 3));
  } else {
    FUZZ_CHECK(core::is_valid_utf8(result.error()));
  }
  // Nothing written beside the user's files, nothing changed in them.
  FUZZ_CHECK(static_cast<std::size_t>(std::distance(fs::directory_iterator(f.data), fs::directory_iterator())) ==
             files.size());
  for (const auto& [path, bytes] : files) FUZZ_CHECK(read_file(path) == bytes);
  FUZZ_CHECK(fs::is_empty(f.tmp));
  return 0;
}
