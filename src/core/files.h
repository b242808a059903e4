// Files written whole and folders kept private.
//
//   if (auto saved = core::replace_file(state_path, text, 0600); !saved) log(saved.error());
//   if (auto ok = core::ensure_private_dir(runtime / "com.melvra.app"); !ok) refuse(ok.error());
//   auto copy = core::PrivateTempDir::create("melvra-legacy-");  // removed with `copy`
//
// `replace_file` writes a temporary file beside the target, syncs it, renames
// it over the target and syncs the folder: a reader sees the old bytes or the
// new ones, never a part, even after a power cut. A private folder is one that
// no other user can list, enter or swap: a real folder (not a link) of this
// process's user with mode 0700. All of it is safe from any thread; two
// writers of one path end with one of the two files whole.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace melvra::core {

// Replaces `path` with `bytes`, the new file having `mode`. The error is the
// system's text; the target is then unchanged and no temporary file is left.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `path` with mode 0700 when it does not exist (its parent must), then
// accepts it only when it is a real folder owned by this process's user with
// mode 0700. The error says which rule failed.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& path);

// A new private folder made with mkdtemp (mode 0700) and removed with all it
// holds when its owner goes away, unless it is kept.
class PrivateTempDir {
 public:
  // In `parent` (the system's temporary folder when empty), named `prefix`
  // and six random characters.
  static std::expected<PrivateTempDir, std::string> create(std::string_view prefix,
                                                           const std::filesystem::path& parent = {});

  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Gives the folder up: it stays when this goes away. Its path.
  std::filesystem::path keep() { return std::exchange(path_, {}); }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace melvra::core
