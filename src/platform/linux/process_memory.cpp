// On Linux a process cannot empty another's working set outright. The
// nearest equivalent is MADV_PAGEOUT through process_madvise: the kernel
// reclaims the advised pages (clean ones are dropped, dirty anonymous ones go
// to swap when there is swap). It needs CAP_SYS_NICE over the target; without
// it the descendants are left alone and only this process is trimmed.
#include "platform/process_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/fd.h"

// The program's allocator, when it is linked in; libraries and tests that
// run on the C library's allocator leave this null.
extern "C" void mi_collect(bool force) noexcept __attribute__((weak));

namespace melvra::platform {

namespace {

// Direct system calls: this C library's <sys/pidfd.h> declares its wrappers
// without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
bool still_running(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0U) == 0; }

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value <= 0) return std::nullopt;
  return value;
}

// The parent id from /proc/<pid>/stat: "pid (name) state ppid ...". The name
// may hold blanks and parentheses, so the fields are counted from the last ')'.
std::optional<pid_t> parent_of(std::string_view pid) {
  const std::string path = "/proc/" + std::string(pid) + "/stat";
  const core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
  if (got <= 0) return std::nullopt;
  const std::string_view line(buffer, static_cast<std::size_t>(got));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 >= line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 4);  // past ") S "
  rest = rest.substr(0, rest.find(' '));
  pid_t parent = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc()) return std::nullopt;
  return parent;
}

// Start and length of every private writable mapping ("rw-p") of `pid`.
std::vector<iovec> private_writable_regions(pid_t pid) {
  std::vector<iovec> regions;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode path", addresses in hexadecimal.
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
    if (line.compare(space + 1, 4, "rw-p") != 0) continue;
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    const char* text = line.data();
    if (std::from_chars(text, text + dash, start, 16).ec != std::errc()) continue;
    if (std::from_chars(text + dash + 1, text + space, end, 16).ec != std::errc()) continue;
    if (end <= start) continue;
    regions.push_back({reinterpret_cast<void*>(start), end - start});  // NOLINT: addresses of another process
  }
  return regions;
}

}  // namespace

std::vector<ProcessLink> process_links() {
  std::vector<ProcessLink> links;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return links;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    const auto pid = parse_pid(name);
    if (!pid) continue;
    if (const auto parent = parent_of(name)) links.push_back({*pid, *parent});
  }
  ::closedir(proc);
  return links;
}

std::vector<pid_t> descendants_of(pid_t root, std::span<const ProcessLink> links) {
  std::unordered_set<pid_t> known{root};
  std::vector<pid_t> found;
  for (bool added = true; added;) {
    added = false;
    for (const auto& link : links) {
      if (known.contains(link.parent) && !known.contains(link.pid)) {
        known.insert(link.pid);
        found.push_back(link.pid);
        added = true;
      }
    }
  }
  return found;
}

std::vector<pid_t> descendant_processes(pid_t root) { return descendants_of(root, process_links()); }

std::expected<std::size_t, std::string> page_out_process(pid_t pid) {
  const core::UniqueFd process(open_pidfd(pid));
  if (!process) return std::unexpected("pidfd_open: " + core::os_text(errno));
  const std::vector<iovec> regions = private_writable_regions(pid);
  // The id may have been given to a new process since pidfd_open; while the
  // pidfd's process still lives, the mappings just read are its own.
  if (!still_running(process.get())) {
    return std::unexpected("process ended: " + core::os_text(errno));
  }

  // One call takes at most IOV_MAX regions and stops at the first region the
  // kernel refuses (locked, huge pages, device memory): that one is skipped.
  constexpr std::size_t kMaxRegions = IOV_MAX;
  std::size_t next = 0;
  std::size_t advised = 0;
  int last_error = 0;
  while (next < regions.size()) {
    const std::size_t batch_end = std::min(regions.size(), next + kMaxRegions);
    const ssize_t done = ::process_madvise(process.get(), regions.data() + next, batch_end - next, MADV_PAGEOUT, 0);
    if (done < 0) {
      last_error = errno;
      if (last_error == EPERM || last_error == ESRCH || last_error == ENOSYS) break;  // no region will do
      ++next;
      continue;
    }
    advised += static_cast<std::size_t>(done);
    for (auto left = static_cast<std::size_t>(done); next < batch_end && left >= regions[next].iov_len; ++next) {
      left -= regions[next].iov_len;
    }
    if (next < batch_end) ++next;  // the region the kernel refused
  }
  if (advised == 0 && last_error != 0) return std::unexpected("process_madvise: " + core::os_text(last_error));
  return advised;
}

void trim_process_tree_memory() {
  ::malloc_trim(0);
  if (mi_collect != nullptr) mi_collect(true);
  for (const pid_t pid : descendant_processes(::getpid())) (void)page_out_process(pid);
}

}  // namespace melvra::platform
