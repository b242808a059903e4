/*
 * Closes owned descriptors and writes whole buffers, handing failures back as the text of errno.
 */
#include "core/fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace melvra::core {

std::string os_text(int error) { return std::generic_category().message(error); }

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or fd_ would name a closed one.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::string> UniqueFd::close() {
  if (fd_ < 0) return {};
  // Linux frees the descriptor even when close fails: never retry it.
  if (::close(release()) != 0 && errno != EINTR) return std::unexpected(os_text(errno));
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    // A short write of 4096 out of 10000 bytes leaves 5904 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace melvra::core
