/*
 * Points the process's home and XDG variables at a fresh folder and undoes this at the end of the
 * object's life. The constructor makes the folder, saves the old values and then overwrites them;
 * the destructor restores them before it deletes the tree. The environment belongs to the whole
 * process, so objects whose lives overlap must end in reverse order of creation.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace melvra::test {

namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string pattern = (fs::temp_directory_path() / "melvra-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's, hence the writable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  const auto save = [this](const char* name) {
    const char* value = ::getenv(name);
    // nullopt keeps an unset variable apart from an empty one, so the destructor knows which to
    // unset.
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  };
  for (const char* name : {"HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    save(name);
  }
  ::setenv("HOME", path_.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (path_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (path_ / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (path_ / "run").c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // This happens before increment() descends into the folder, which needs these permissions.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace melvra::test
