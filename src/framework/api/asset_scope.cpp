/*
 * Decides which local file, if any, may answer a request's path. Folder patterns become one list
 * of entries and grants made at run time another. `resolve` decodes and normalises the path,
 * follows its links and asks `permits`, which tests the result against both lists. Entries are
 * stored unresolved and their links followed anew on each check. One mutex guards both lists and
 * is released before the file system is touched.
 */
#include "framework/api/asset_scope.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/url/url.h"

namespace melvra::fw {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "melvra_lib::framework::assets";

// "/a/b" lies in "/a", and so does "/a" itself (it is no file, so it is
// answered as a missing one); "/a/bc" does not: component by component.
bool within(const fs::path& root, const fs::path& path) {
  // A root ending in a slash has an empty last component, which "/a/b" would not match, so roots
  // need to come without one.
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// The folder behind "$VARIABLE[/sub/path]/**", or none.
std::optional<fs::path> pattern_folder(std::string_view pattern, const FolderEnvironment& folders) {
  constexpr std::string_view kBelow = "/**";
  if (!pattern.starts_with('$') || !pattern.ends_with(kBelow)) return std::nullopt;
  pattern.remove_suffix(kBelow.size());
  const auto slash = pattern.find('/');
  const auto variable = base_directory_variable(pattern.substr(1, slash == std::string_view::npos ? pattern.npos : slash - 1));
  if (!variable) return std::nullopt;
  auto folder = base_directory(folders, static_cast<int>(*variable));
  if (!folder || folder->empty()) return std::nullopt;
  fs::path path = std::move(*folder);
  // Skips the slash itself, since appending an absolute "/melvra" would replace the folder instead
  // of extending it.
  if (slash != std::string_view::npos) path /= fs::path(pattern.substr(slash + 1));
  return path.lexically_normal();
}

}  // namespace

// Builds the new list aside and swaps it in under the lock, so a concurrent check sees the old
// list or the new one, never a part. Grants stay untouched.
void AssetScope::compile(const std::vector<std::string>& patterns, const std::optional<FolderEnvironment>& folders) {
  std::vector<Entry> compiled;
  for (const auto& pattern : patterns) {
    const auto folder = folders ? pattern_folder(pattern, *folders) : std::nullopt;
    if (!folder || !folder->is_absolute()) {
      MELVRA_DEBUG(kLogTarget, log::tag::io, "asset scope pattern {} left out: no folder for it here", pattern);
      continue;
    }
    const bool seen = std::ranges::any_of(compiled, [&](const Entry& entry) { return entry.path == *folder; });
    if (!seen) compiled.push_back({*folder, Reach::below});
  }
  core::MutexLock lock(mutex_);
  compiled_ = std::move(compiled);
}

void AssetScope::allow_file(const fs::path& path) {
  if (!path.is_absolute()) return;
  core::MutexLock lock(mutex_);
  granted_.push_back({path.lexically_normal(), Reach::file});
}

void AssetScope::allow_folder(const fs::path& path, bool recursive) {
  if (!path.is_absolute()) return;
  fs::path folder = path.lexically_normal();
  // "/music/" and "/music" are one folder.
  if (folder.filename().empty() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
  core::MutexLock lock(mutex_);
  granted_.push_back({std::move(folder), recursive ? Reach::below : Reach::entries});
}

std::vector<fs::path> AssetScope::folders() const {
  core::MutexLock lock(mutex_);
  std::vector<fs::path> out;
  for (const auto* list : {&compiled_, &granted_}) {
    for (const auto& entry : *list) {
      if (entry.reach != Reach::file && std::ranges::find(out, entry.path) == out.end()) out.push_back(entry.path);
    }
  }
  return out;
}

bool AssetScope::permits(const fs::path& path) const {
  std::vector<Entry> entries;
  {
    // Copies both lists so that the link lookups below, which may wait on a disk, hold up no other
    // caller.
    core::MutexLock lock(mutex_);
    entries = compiled_;
    entries.insert(entries.end(), granted_.begin(), granted_.end());
  }
  for (const auto& entry : entries) {
    // The entry as written, and where its links lead (when they lead
    // somewhere that exists so far).
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(entry.path, error);
    const std::array<const fs::path*, 2> roots{&entry.path, error ? nullptr : &resolved};
    for (const fs::path* root : roots) {
      if (root == nullptr) continue;
      switch (entry.reach) {
        case Reach::file:
          if (path == *root) return true;
          break;
        case Reach::entries:
          // "/music" takes "/music/a.ogg" but not "/music/x/a.ogg". The last test matters for "/",
          // which is its own parent.
          if (path.has_parent_path() && path.parent_path() == *root && path != *root) return true;
          break;
        case Reach::below:
          if (within(*root, path)) return true;
          break;
      }
    }
  }
  return false;
}

std::expected<fs::path, AssetRefusal> AssetScope::resolve(std::string_view url_path) const {
  const std::string decoded = core::url::percent_decode(url_path);
  // System calls end a path at the first NUL, so the file opened could differ from the path
  // checked.
  if (decoded.find('\0') != std::string::npos) return std::unexpected(AssetRefusal{400, "invalid path"});
  const fs::path requested = fs::path(decoded).lexically_normal();
  if (!requested.is_absolute()) return std::unexpected(AssetRefusal{400, "not an absolute path"});

  std::error_code error;
  const fs::path real = fs::canonical(requested, error);
  if (error) {
    // Nothing there: the path as written decides, so that the answer says
    // nothing about what exists outside the scope.
    if (!permits(requested)) return std::unexpected(AssetRefusal{403, "outside the asset scope"});
    return std::unexpected(AssetRefusal{404, fmt::format("not found: {}", error.message())});
  }
  // Tests the link's target, not the requested name: a link inside the scope that leads outside it
  // is refused.
  if (!permits(real)) return std::unexpected(AssetRefusal{403, "outside the asset scope"});
  // Comes after the scope check, so a directory outside gets 403 like anything else there. A scope
  // folder itself ends here with 404.
  if (!fs::is_regular_file(real, error)) return std::unexpected(AssetRefusal{404, "not a file"});
  return real;
}

}  // namespace melvra::fw
