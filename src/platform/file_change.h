// A cheap answer to "may this file have changed since I last read it?", for
// callers that keep what they read from a small file and must see an edit, a
// replacement or a change of mode at their very next use.
//
//   platform::FileChangeWatch watch(path);   // armed before reading the file
//   auto content = read(path);
//   ...
//   if (!watch.watching() || watch.changed()) ... read again ...
//
// Linux: inotify, on the file itself and on every folder of its path, so a
// write through another hard link, a rename over it or a renamed folder above
// it all count. Events that cannot concern the file (other names in those
// folders) do not. Once `changed` has said true it keeps saying so. A watch
// that cannot be set up (the path is relative, holds "." or "..", passes a
// symbolic link, lies on a network or user-space file system whose changes
// may come from elsewhere, the file is missing, or the system's watch limit
// is reached) is not `watching`, and the caller falls back to its own check.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace melvra::platform {

class FileChangeWatch {
 public:
  FileChangeWatch() = default;
  explicit FileChangeWatch(const std::filesystem::path& path);
  ~FileChangeWatch();
  FileChangeWatch(FileChangeWatch&& other) noexcept;
  FileChangeWatch& operator=(FileChangeWatch&& other) noexcept;
  FileChangeWatch(const FileChangeWatch&) = delete;
  FileChangeWatch& operator=(const FileChangeWatch&) = delete;

  bool watching() const { return fd_ >= 0; }
  // One non-blocking look at what happened since the last call. Not to be
  // called from two threads at once.
  bool changed();

 private:
  struct Watched {
    int descriptor;
    std::string name;  // the entry of that folder on the path; empty for the file itself
  };
  void close();

  int fd_ = -1;
  bool changed_ = false;
  std::vector<Watched> watched_;
};

}  // namespace melvra::platform
