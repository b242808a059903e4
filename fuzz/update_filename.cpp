// The updater's file names: a name the page gives, or one made from the
// platform and version it gives (the input cut in two at the first line
// feed). A name that passes the check stays a plain file directly in the
// cache folder, and so does the download's temporary name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "modules/updater.h"

namespace modules = melvra::modules;
namespace fs = std::filesystem;

namespace {

const fs::path kCache = "/home/user/.cache/com.melvra.app";

void check_stays_inside(const std::string& name) {
  if (!modules::is_valid_update_filename(name)) return;
  for (const char c : name) {
    FUZZ_CHECK(c != '/' && c != '\\' && c != ':' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  if (name.empty()) return;  // refused later, when the file cannot be made
  const fs::path target = kCache / name;
  FUZZ_CHECK(target.parent_path() == kCache);
  FUZZ_CHECK(target.filename() == name);
  FUZZ_CHECK(target.lexically_normal().parent_path() == kCache);
  const fs::path partial = modules::partial_download_path(target);
  FUZZ_CHECK(partial.parent_path() == kCache);
  FUZZ_CHECK(partial.lexically_normal().parent_path() == kCache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_stays_inside(std::string(text));
  const auto cut = text.find('\n');
  const std::string_view platform = text.substr(0, cut);
  const std::string_view version = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  check_stays_inside(modules::default_update_filename(platform, version));
  return 0;
}
