// The file work of the file-system plugin, on paths its scope has already
// checked: whole files, folders and metadata, and the open files and line
// readers that pages hold by resource id. Answers are the JSON the pages
// receive (fs.h lists them); errors read "failed to <action> <path>: <reason>"
// unless said otherwise. Blocking: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/api/types.h"

namespace melvra::fw::plugins {

// An open file or a line reader; its own lock keeps one operation at a time.
struct Resource;

// The open files and line readers of one app. Any thread.
class FsResources {
 public:
  std::uint64_t add(std::shared_ptr<Resource> resource);
  // Errors: "no open file with resource id <rid>".
  Result<std::shared_ptr<Resource>> get(std::uint64_t rid);
  // False when `rid` names nothing open.
  bool close(std::uint64_t rid);

 private:
  // Above every id of the framework's own resource table.
  static constexpr std::uint64_t kFirstId = (std::uint64_t{1} << 32) + 1;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Resource>> open_;
  std::uint64_t next_rid_ = kFirstId;
};

// How a whole-file write opens its file.
struct WriteMode {
  bool append = false;
  bool create = true;
  bool create_new = false;
  std::uint32_t mode = 0666;
};

// How `open` opens a file; no access flag at all opens it to read.
struct OpenMode {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
};

// ---- paths ----
Result<Json> path_exists(const std::filesystem::path& path);
Result<Json> path_info(const std::filesystem::path& path, bool follow_links);
Result<Json> list_directory(const std::filesystem::path& path);
Result<Json> read_whole(const std::filesystem::path& path);
Result<std::string> read_whole_text(const std::filesystem::path& path);
Result<Json> write_whole(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size,
                         const WriteMode& how);
Result<Json> make_directory(const std::filesystem::path& path, bool recursive, std::uint32_t mode);
Result<Json> remove_path(const std::filesystem::path& path, bool recursive);
Result<Json> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
Result<Json> copy_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Errors also: "length <len> is too large".
Result<Json> truncate_path(const std::filesystem::path& path, std::uint64_t len);
Result<Json> total_size(const std::filesystem::path& path);

// ---- open files ----
// The open(2) flags for `how`. Errors: "truncate, create and createNew need
// write or append".
Result<int> open_flags(const OpenMode& how);
// The resource id of the file opened with `flags` (from `open_flags`).
Result<Json> open_file(FsResources& resources, const std::filesystem::path& path, int flags, std::uint32_t mode);
// Opened to read and write, created or emptied.
Result<Json> create_file(FsResources& resources, const std::filesystem::path& path);
Result<Json> open_line_reader(FsResources& resources, const std::filesystem::path& path);
// The next line without its line end, or null at the end (which closes the
// reader).
Result<Json> next_line(FsResources& resources, std::uint64_t rid);
// On an open file, not a line reader ("resource <rid> is a line reader").
Result<Json> file_info(FsResources& resources, std::uint64_t rid);
Result<Json> read_chunk(FsResources& resources, std::uint64_t rid, std::uint64_t len);
Result<Json> write_chunk(FsResources& resources, std::uint64_t rid, const Bytes& data);
// `whence`: 0 from the start, 1 from the current position, 2 from the end.
Result<Json> seek(FsResources& resources, std::uint64_t rid, std::int64_t offset, std::uint32_t whence);
Result<Json> truncate_file(FsResources& resources, std::uint64_t rid, std::uint64_t len);

}  // namespace melvra::fw::plugins
