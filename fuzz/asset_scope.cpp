// The asset scope's answer to a request path, on a small tree of real files
// made once (and removed at exit): a scope folder with files, links out of
// it (to a file and to a folder) and into it, a picked file and a picked
// folder (its direct entries).
// The first byte picks where the rest of the input is put: as it is, after
// the home folder, or after the scope folder. Whatever the path, a file is
// served only when it is a regular file inside what the scope holds, a
// refusal is 400, 403 or 404, and the answer does not change when asked
// again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/api/asset_scope.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using melvra::fw::AssetScope;

struct Tree {
  fs::path home;
  fs::path scope;   // canonical
  fs::path picked;  // canonical
  fs::path usb;     // canonical
  AssetScope assets;
};

void write(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

Tree& tree() {
  static Tree* made = [] {
    auto* out = new Tree;
    std::string folder = (fs::temp_directory_path() / "melvra-fuzz-assets-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    out->home = fs::canonical(folder);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(tree().home, ignored);
    });
    const fs::path& home = out->home;
    for (const char* file : {"Downloads/a.ogg", "Downloads/sub/b.ogg", "Downloads/.hidden/c.ogg", "secret.ogg",
                             "Music/picked.ogg", "Music/other.ogg", "usb/one.ogg", "usb/deep/two.ogg",
                             "disk/d.ogg"}) {
      write(home / file);
    }
    fs::create_symlink(home / "secret.ogg", home / "Downloads/out.ogg");
    fs::create_symlink(home / "Downloads/a.ogg", home / "in.ogg");
    fs::create_symlink(home / "disk", home / "Downloads/disk");
    fs::create_symlink(home / "nowhere", home / "Downloads/dangling.ogg");
    melvra::fw::FolderEnvironment folders;
    folders.home = home;
    folders.identifier = "com.melvra.app";
    folders.variable = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    out->assets.compile({"$HOME/Downloads/**", "$NOSUCH/**", "plain/**"}, folders);
    out->assets.allow_file(home / "Music/picked.ogg");
    out->assets.allow_folder(home / "usb", false);
    out->scope = home / "Downloads";
    out->picked = home / "Music/picked.ogg";
    out->usb = home / "usb";
    return out;
  }();
  return *made;
}

bool within(const fs::path& root, const fs::path& path) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Tree& t = tree();
  melvra::fuzz::Input input(data, size);
  const std::uint8_t where = input.byte();
  std::string path(input.rest_text());
  if (where % 3 == 1) path = t.home.string() + "/" + path;
  if (where % 3 == 2) path = t.scope.string() + "/" + path;

  const auto answer = t.assets.resolve(path);
  const auto again = t.assets.resolve(path);
  FUZZ_CHECK(answer.has_value() == again.has_value());
  if (!answer) {
    const int status = answer.error().status;
    FUZZ_CHECK(status == 400 || status == 403 || status == 404);
    FUZZ_CHECK(again.error().status == status);
    return 0;
  }
  FUZZ_CHECK(*answer == *again);
  const fs::path& file = *answer;
  std::error_code error;
  FUZZ_CHECK(fs::is_regular_file(file, error));
  FUZZ_CHECK(fs::canonical(file, error) == file);
  // A link inside the scope leads nowhere outside it, the link to a folder
  // included.
  const bool held = within(t.scope, file) || file == t.picked || file.parent_path() == t.usb;
  FUZZ_CHECK(held);
  FUZZ_CHECK(file != t.home / "disk/d.ogg" && file != t.usb / "deep/two.ogg");
  return 0;
}
