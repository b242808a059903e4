// The local files the app's own pages may load through the asset scheme
// (`melvra-asset://localhost/<absolute path>`): covers, imported songs and
// the files the user picks.
//
//   scope.compile({"$DOWNLOAD/**", "$HOME/melvra/**"}, folders);
//   scope.allow_file("/mnt/usb/song.ogg");     // picked in the open dialog
//   auto file = scope.resolve("/home/me/Music/a%20b.ogg");
//   if (!file) ... file.error().status (400, 403, 404), file.error().reason ...
//
// The scope holds the context's folder patterns, each "$VARIABLE", an
// optional sub-path and "/**" (everything below that folder), with the
// variable replaced by the path resolver's folder (core/paths.h: the user's
// own folder names from user-dirs.dirs count), and what the user hands over
// while the program runs: files and folders picked in a dialog. It only
// grows.
//
// `resolve` answers a request's path:
//   400  not an absolute path, or a NUL in it;
//   403  outside the scope. Where the file exists, where its links lead
//        decides; where nothing exists, the path as written does. A 403
//        thus never tells whether a file outside the scope exists;
//   404  inside the scope, but no regular file there;
//   otherwise the file, links resolved.
// A folder counts with its links resolved too, so a scope folder that is a
// link to another disk holds that disk's files.
//
// Any thread: every call holds the scope's lock for that call only, and
// `resolve` touches the file system outside it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "framework/api/core/paths.h"

namespace melvra::fw {

struct AssetRefusal {
  int status = 403;
  std::string reason;
};

class AssetScope {
 public:
  // Replaces the compiled folders; `folders` none (no home folder known):
  // only what is handed over later counts. Patterns of another form, or
  // whose variable names no folder here, are left out.
  void compile(const std::vector<std::string>& patterns, const std::optional<FolderEnvironment>& folders);

  // A picked file, or a picked folder with everything below it (`recursive`)
  // or its direct entries only.
  void allow_file(const std::filesystem::path& path);
  void allow_folder(const std::filesystem::path& path, bool recursive);

  // The folders the pages may read, compiled ones first, for telling the
  // user where a file has to be.
  std::vector<std::filesystem::path> folders() const;

  // `url_path`: the request's path, percent escapes still in it.
  std::expected<std::filesystem::path, AssetRefusal> resolve(std::string_view url_path) const;

 private:
  enum class Reach : std::uint8_t { file, entries, below };
  struct Entry {
    std::filesystem::path path;  // absolute, lexically normal
    Reach reach;
  };
  bool permits(const std::filesystem::path& path) const;

  mutable core::Mutex mutex_;
  std::vector<Entry> compiled_ MELVRA_GUARDED_BY(mutex_);
  std::vector<Entry> granted_ MELVRA_GUARDED_BY(mutex_);
};

}  // namespace melvra::fw
