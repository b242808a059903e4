#include "framework/plugins/fs_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fd.h"

namespace melvra::fw::plugins {

namespace stdfs = std::filesystem;

struct Resource {
  std::mutex mutex;
  core::UniqueFd fd;           // an open file
  std::FILE* lines = nullptr;  // or a line reader, which owns its descriptor

  Resource() = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  ~Resource() {
    if (lines != nullptr) std::fclose(lines);
  }
};


namespace {

// One `read` answers at most this much: its answer is a JSON array.
constexpr std::size_t kMaxReadChunk = 8 * 1024 * 1024;

std::string failure(std::string_view action, const stdfs::path& path, int error) {
  return fmt::format("failed to {} {}: {}", action, path.string(), std::generic_category().message(error));
}

std::string failure(std::string_view action, const stdfs::path& path, const std::error_code& error) {
  return fmt::format("failed to {} {}: {}", action, path.string(), error.message());
}

Result<core::UniqueFd> open_fd(const stdfs::path& path, int flags, std::uint32_t mode = 0666) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  return core::UniqueFd(fd);
}

// Reads until `size` bytes or the end; the count read, or -errno.
ssize_t read_full(int fd, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

Json byte_array(const std::uint8_t* data, std::size_t size) {
  Json::array_t out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.emplace_back(data[i]);
  return Json(std::move(out));
}

// Valid UTF-8 kept as it is; each ill-formed sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + valid]);
      if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF)) break;
      ++valid;
    }
    if (length > 0 && valid == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

// The whole content of a file, read in growing chunks.
template <typename Content>
Result<Content> read_all(const stdfs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Content content;
  std::size_t chunk = 64 * 1024;
  while (true) {
    const auto used = content.size();
    content.resize(used + chunk);
    const ssize_t n = read_full(fd->get(), reinterpret_cast<std::uint8_t*>(content.data() + used), chunk);
    if (n < 0) return std::unexpected(failure("read", path, static_cast<int>(-n)));
    content.resize(used + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < chunk) break;
    chunk = std::min<std::size_t>(chunk * 2, 16 * 1024 * 1024);
  }
  return content;
}

std::int64_t milliseconds(const struct statx_timestamp& time) {
  return time.tv_sec * 1000 + static_cast<std::int64_t>(time.tv_nsec / 1000000);
}

Result<Json> stat_of(int dirfd, const char* path, int flags, const stdfs::path& shown) {
  struct statx st{};
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::unexpected(failure("read the metadata of", shown, errno));
  }
  const auto type = st.stx_mode & S_IFMT;
  const auto time_or_null = [&](unsigned mask, const struct statx_timestamp& time) {
    return (st.stx_mask & mask) != 0 ? Json(milliseconds(time)) : Json(nullptr);
  };
  return Json{{"isFile", type == S_IFREG},
              {"isDirectory", type == S_IFDIR},
              {"isSymlink", type == S_IFLNK},
              {"size", st.stx_size},
              {"mtime", time_or_null(STATX_MTIME, st.stx_mtime)},
              {"atime", time_or_null(STATX_ATIME, st.stx_atime)},
              {"birthtime", time_or_null(STATX_BTIME, st.stx_btime)},
              {"readonly", (st.stx_mode & S_IWUSR) == 0},
              {"mode", st.stx_mode},
              {"uid", st.stx_uid},
              {"gid", st.stx_gid},
              {"dev", static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor))},
              {"ino", st.stx_ino},
              {"nlink", st.stx_nlink}};
}

Result<> check_length(std::uint64_t len) {
  if (len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(fmt::format("length {} is too large", len));
  }
  return {};
}

// Runs `work` on the resource under its lock when it is an open file.
template <typename Work>
Result<Json> with_file(FsResources& resources, std::uint64_t rid, Work work) {
  auto resource = resources.get(rid);
  if (!resource) return std::unexpected(std::move(resource.error()));
  std::lock_guard lock((*resource)->mutex);
  if ((*resource)->lines != nullptr) return std::unexpected(fmt::format("resource {} is a line reader", rid));
  return work((*resource)->fd.get());
}

}  // namespace

// ---------------------------------------------------------------- resources

std::uint64_t FsResources::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  const auto rid = next_rid_++;
  open_.emplace(rid, std::move(resource));
  return rid;
}

Result<std::shared_ptr<Resource>> FsResources::get(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(rid);
  if (found == open_.end()) return std::unexpected(fmt::format("no open file with resource id {}", rid));
  return found->second;
}

bool FsResources::close(std::uint64_t rid) {
  std::shared_ptr<Resource> closing;  // released after the lock
  std::lock_guard lock(mutex_);
  const auto found = open_.find(rid);
  if (found == open_.end()) return false;
  closing = std::move(found->second);
  open_.erase(found);
  return true;
}

// ---------------------------------------------------------------- paths

Result<Json> path_exists(const stdfs::path& path) {
  std::error_code error;
  const bool found = stdfs::exists(path, error);
  if (error) return std::unexpected(failure("look up", path, error));
  return found;
}

Result<Json> path_info(const stdfs::path& path, bool follow_links) {
  return stat_of(AT_FDCWD, path.c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW, path);
}

Result<Json> read_whole(const stdfs::path& path) {
  auto content = read_all<Bytes>(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return byte_array(content->data(), content->size());
}

Result<std::string> read_whole_text(const stdfs::path& path) {
  auto content = read_all<std::string>(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return lossy_utf8(*content);
}

Result<Json> write_whole(const stdfs::path& path, const std::uint8_t* data, std::size_t size, const WriteMode& how) {
  int flags = O_WRONLY | (how.append ? O_APPEND : O_TRUNC);
  if (how.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (how.create) {
    flags |= O_CREAT;
  }
  auto fd = open_fd(path, flags, how.mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto wrote = core::write_all(fd->get(), std::string_view(reinterpret_cast<const char*>(data), size)); !wrote) {
    return std::unexpected(fmt::format("failed to write {}: {}", path.string(), wrote.error()));
  }
  return nullptr;
}

Result<Json> make_directory(const stdfs::path& path, bool recursive, std::uint32_t mode) {
  if (!recursive) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(failure("create", path, errno));
    return nullptr;
  }
  stdfs::path prefix = path.root_path();
  for (const auto& part : path.relative_path()) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int error = errno;
    std::error_code ignored;
    if (error == EEXIST && stdfs::is_directory(prefix, ignored)) continue;
    return std::unexpected(failure("create", prefix, error));
  }
  return nullptr;
}

Result<Json> remove_path(const stdfs::path& path, bool recursive) {
  std::error_code error;
  const auto status = stdfs::symlink_status(path, error);
  if (error) return std::unexpected(failure("remove", path, error));
  if (recursive && status.type() == stdfs::file_type::directory) {
    stdfs::remove_all(path, error);
    if (error) return std::unexpected(failure("remove", path, error));
    return nullptr;
  }
  if (::unlink(path.c_str()) == 0) return nullptr;
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return nullptr;
  return std::unexpected(failure("remove", path, errno));
}

Result<Json> total_size(const stdfs::path& path) {
  std::error_code error;
  const auto status = stdfs::status(path, error);
  if (error) return std::unexpected(failure("measure", path, error));
  if (status.type() != stdfs::file_type::directory) {
    const auto size = stdfs::file_size(path, error);
    if (error) return std::unexpected(failure("measure", path, error));
    return size;
  }
  std::uint64_t total = 0;
  for (stdfs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (it->symlink_status(entry_error).type() != stdfs::file_type::regular) continue;
    const auto size = it->file_size(entry_error);
    if (!entry_error) total += size;
  }
  if (error) return std::unexpected(failure("measure", path, error));
  return total;
}

Result<Json> list_directory(const stdfs::path& path) {
  std::error_code error;
  std::vector<std::pair<std::string, stdfs::file_type>> entries;
  for (stdfs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    entries.emplace_back(it->path().filename().string(), it->symlink_status(entry_error).type());
  }
  if (error) return std::unexpected(failure("read the folder", path, error));
  std::ranges::sort(entries);
  Json out = Json::array();
  for (const auto& [name, type] : entries) {
    out.push_back({{"name", name},
                   {"isDirectory", type == stdfs::file_type::directory},
                   {"isFile", type == stdfs::file_type::regular},
                   {"isSymlink", type == stdfs::file_type::symlink}});
  }
  return out;
}

Result<Json> rename_path(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failure("rename", from, errno));
  return nullptr;
}

Result<Json> copy_path(const stdfs::path& from, const stdfs::path& to) {
  std::error_code error;
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(failure("copy", from, error));
  return nullptr;
}

Result<Json> truncate_path(const stdfs::path& path, std::uint64_t len) {
  if (auto fits = check_length(len); !fits) return std::unexpected(std::move(fits.error()));
  if (::truncate(path.c_str(), static_cast<off_t>(len)) != 0) return std::unexpected(failure("truncate", path, errno));
  return nullptr;
}

// ---------------------------------------------------------------- open files

Result<int> open_flags(const OpenMode& how) {
  const bool read = how.read || (!how.write && !how.append);
  if ((how.truncate || how.create || how.create_new) && !how.write && !how.append) {
    return std::unexpected(std::string("truncate, create and createNew need write or append"));
  }
  int flags = read && (how.write || how.append) ? O_RDWR : (how.write || how.append) ? O_WRONLY : O_RDONLY;
  if (how.append) flags |= O_APPEND;
  if (how.truncate) flags |= O_TRUNC;
  if (how.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (how.create) {
    flags |= O_CREAT;
  }
  return flags;
}

Result<Json> open_file(FsResources& resources, const stdfs::path& path, int flags, std::uint32_t mode) {
  auto fd = open_fd(path, flags, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto resource = std::make_shared<Resource>();
  resource->fd = std::move(*fd);
  return resources.add(std::move(resource));
}

Result<Json> create_file(FsResources& resources, const stdfs::path& path) {
  return open_file(resources, path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Result<Json> open_line_reader(FsResources& resources, const stdfs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::FILE* file = ::fdopen(fd->get(), "r");
  if (file == nullptr) return std::unexpected(failure("read", path, errno));
  fd->release();
  auto resource = std::make_shared<Resource>();
  resource->lines = file;
  return resources.add(std::move(resource));
}

Result<Json> next_line(FsResources& resources, std::uint64_t rid) {
  auto resource = resources.get(rid);
  if (!resource) return std::unexpected(std::move(resource.error()));
  std::unique_lock lock((*resource)->mutex);
  std::FILE* file = (*resource)->lines;
  if (file == nullptr) return std::unexpected(fmt::format("resource {} is not a line reader", rid));
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t n = ::getline(&buffer, &capacity, file);
  const int error = errno;
  std::string line = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  std::free(buffer);
  if (n < 0) {
    const bool failed = std::ferror(file) != 0;
    lock.unlock();
    resources.close(rid);  // the end closes the reader
    if (failed) {
      return std::unexpected(
          fmt::format("failed to read line of resource {}: {}", rid, std::generic_category().message(error)));
    }
    return nullptr;
  }
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return lossy_utf8(line);
}

Result<Json> file_info(FsResources& resources, std::uint64_t rid) {
  return with_file(resources, rid,
                   [&](int fd) { return stat_of(fd, "", AT_EMPTY_PATH, fmt::format("resource {}", rid)); });
}

Result<Json> read_chunk(FsResources& resources, std::uint64_t rid, std::uint64_t len) {
  return with_file(resources, rid, [&](int fd) -> Result<Json> {
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(len, kMaxReadChunk)));
    const ssize_t n = read_full(fd, buffer.data(), buffer.size());
    if (n < 0) {
      return std::unexpected(
          fmt::format("failed to read resource {}: {}", rid, std::generic_category().message(static_cast<int>(-n))));
    }
    return byte_array(buffer.data(), static_cast<std::size_t>(n));
  });
}

Result<Json> write_chunk(FsResources& resources, std::uint64_t rid, const Bytes& data) {
  return with_file(resources, rid, [&](int fd) -> Result<Json> {
    if (auto wrote = core::write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        !wrote) {
      return std::unexpected(fmt::format("failed to write resource {}: {}", rid, wrote.error()));
    }
    return data.size();
  });
}

Result<Json> seek(FsResources& resources, std::uint64_t rid, std::int64_t offset, std::uint32_t whence) {
  if (whence > 2) return std::unexpected(fmt::format("invalid whence {}, expected 0, 1 or 2", whence));
  return with_file(resources, rid, [&](int fd) -> Result<Json> {
    const int from = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    const off_t position = ::lseek(fd, static_cast<off_t>(offset), from);
    if (position < 0) {
      return std::unexpected(
          fmt::format("failed to seek resource {}: {}", rid, std::generic_category().message(errno)));
    }
    return static_cast<std::uint64_t>(position);
  });
}

Result<Json> truncate_file(FsResources& resources, std::uint64_t rid, std::uint64_t len) {
  if (auto fits = check_length(len); !fits) return std::unexpected(std::move(fits.error()));
  return with_file(resources, rid, [&](int fd) -> Result<Json> {
    if (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
      return std::unexpected(
          fmt::format("failed to truncate resource {}: {}", rid, std::generic_category().message(errno)));
    }
    return nullptr;
  });
}

}  // namespace melvra::fw::plugins
