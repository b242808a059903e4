// Owned file descriptors and the whole-buffer write every writer uses.
//
//   core::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return std::unexpected(core::os_text(errno));
//   if (auto wrote = core::write_all(file.get(), bytes); !wrote) return wrote;
//
// A UniqueFd closes its descriptor when it goes away; `release` hands it on.
// Nothing here is shared between threads: one owner at a time.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace melvra::core {

// The system's text for an errno value ("No such file or directory").
std::string os_text(int error);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes what it holds and takes `fd`.
  void reset(int fd = -1);
  // Closes now; the system's text when close reports a failure (a late write
  // error of some file systems).
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after a short write or EINTR; the system's text
// on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace melvra::core
