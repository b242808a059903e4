#include "platform/file_change.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace melvra::platform {

namespace fs = std::filesystem;

namespace {

// File systems where a change can come from another machine or process that
// the local kernel does not report: NFS, SMB/CIFS (both magic numbers), FUSE,
// 9P, Ceph, AFS, Coda.
bool reports_every_change(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  constexpr std::array<unsigned long, 9> kRemote = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x65735546,
                                                    0x01021997, 0x00C36400, 0x5346414F, 0x73757245};
  return std::find(kRemote.begin(), kRemote.end(), static_cast<unsigned long>(info.f_type)) == kRemote.end();
}

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

}  // namespace

FileChangeWatch::FileChangeWatch(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename()) return;
  for (const auto& part : path.relative_path())
    if (part == "." || part == "..") return;
  if (!reports_every_change(path.parent_path())) return;

  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // Every folder from the root down, with the entry of it that the path goes
  // through; then the file. Each entry must be what it seems, not a link.
  fs::path folder = path.root_path();
  for (const auto& part : path.relative_path()) {
    const fs::path entry = folder / part;
    struct stat info {};
    const bool last = entry == path;
    if (::lstat(entry.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || (!last && !S_ISDIR(info.st_mode))) {
      close();
      return;
    }
    const int descriptor = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents);
    if (descriptor < 0) {
      close();
      return;
    }
    watched_.push_back({descriptor, part.string()});
    folder = entry;
  }
  const int descriptor = ::inotify_add_watch(fd_, path.c_str(), kFileEvents);
  if (descriptor < 0) {
    close();
    return;
  }
  watched_.push_back({descriptor, std::string()});
  // A folder met twice (a bind mount) would share one descriptor and one name.
  std::vector<int> descriptors;
  for (const auto& item : watched_) descriptors.push_back(item.descriptor);
  std::sort(descriptors.begin(), descriptors.end());
  if (std::adjacent_find(descriptors.begin(), descriptors.end()) != descriptors.end()) close();
}

FileChangeWatch::~FileChangeWatch() { close(); }

FileChangeWatch::FileChangeWatch(FileChangeWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), changed_(other.changed_), watched_(std::move(other.watched_)) {}

FileChangeWatch& FileChangeWatch::operator=(FileChangeWatch&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    changed_ = other.changed_;
    watched_ = std::move(other.watched_);
  }
  return *this;
}

void FileChangeWatch::close() {
  if (fd_ >= 0) ::close(fd_);  // drops every watch with it
  fd_ = -1;
  watched_.clear();
}

bool FileChangeWatch::changed() {
  if (fd_ < 0) return true;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) changed_ = true;  // cannot tell any more
      return changed_;
    }
    if (count == 0) return changed_;
    for (ssize_t at = 0; at < count;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (changed_) continue;
      // An event on a watched object itself, a lost queue or a removed watch
      // always counts; an entry of a folder only when it is the one on the path.
      if (event.len == 0 || (event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
        changed_ = true;
        continue;
      }
      // A struct with a flexible array member cannot be captured (clang).
      const int descriptor = event.wd;
      const auto item = std::find_if(watched_.begin(), watched_.end(),
                                     [&](const Watched& w) { return w.descriptor == descriptor; });
      if (item == watched_.end() || std::string_view(name) == item->name) changed_ = true;
    }
  }
}

}  // namespace melvra::platform
