// Local sockets on Linux: Unix domain stream sockets, the listener's peer
// check by SO_PEERCRED.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace melvra::platform::local_socket {

namespace {

IoError failure() { return {IoError::Kind::failed, std::strerror(errno)}; }

// Waits until the socket is readable or writable; false on time-out, past
// the deadline (even while data keeps coming) or on error. Without either
// the socket blocks by itself, so there is nothing to wait for here.
bool wait_ready(int fd, std::optional<std::chrono::milliseconds> timeout,
                std::optional<std::chrono::steady_clock::time_point> deadline, short events) {
  if (!timeout && !deadline) return true;
  for (;;) {
    // Starts afresh each round: the time-out counts anew after an interrupting signal, while the
    // deadline is a fixed moment and what is left of it keeps shrinking.
    auto wait = timeout;
    if (deadline) {
      // Rounded up, since poll counts whole milliseconds: with 0.4 ms left it waits 1 ms, where
      // rounding down would give 0 and report a time-out too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!wait || left < *wait) wait = left;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait->count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero is a time-out. A hang-up or socket error also counts as ready, so that the following
    // send or recv reports it.
    return ready > 0;
  }
}

// The address of `path`; none when it does not fit.
std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  const std::string& text = path.native();
  // One byte must stay free for the closing NUL copied below: if sun_path holds 108 bytes, a path
  // of 107 fits and one of 108 does not.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// EAGAIN comes from a non-blocking socket when the readiness that poll saw is gone by the time of
// the call; the loops then wait again.
bool retry(int error) { return error == EINTR || error == EAGAIN; }

}  // namespace

// ---------------------------------------------------------------- Stream

Stream::~Stream() { close(); }

Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), deadline_(other.deadline_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far goes first, or it would leak when overwritten; the check above
    // keeps a move onto itself from closing the socket.
    close();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    deadline_ = other.deadline_;
  }
  return *this;
}

// A second call finds -1 and does nothing, so the destructor may follow an explicit close.
void Stream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<> Stream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_ready(fd_, timeout_, deadline_, POLLOUT)) return std::unexpected(IoError{IoError::Kind::timed_out, {}});
    // No SIGPIPE when the peer has gone: that is an error of this call alone.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (retry(errno)) continue;
      return std::unexpected(failure());
    }
    // send may take only a part: of 10 bytes with 4 sent, the next round offers the remaining 6.
    // On an error the peer may already have received some.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

IoResult<> Stream::read_exact(std::span<char> into) {
  while (!into.empty()) {
    if (!wait_ready(fd_, timeout_, deadline_, POLLIN)) return std::unexpected(IoError{IoError::Kind::timed_out, {}});
    const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    // The peer ended its side before the span was full; bytes already read stay in the caller's
    // buffer, and an empty span never gets here.
    if (got == 0) return std::unexpected(IoError{IoError::Kind::closed, {}});
    if (got < 0) {
      if (retry(errno)) continue;
      return std::unexpected(failure());
    }
    into = into.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

// Succeeds only when the peer ends its writing side; a time-out or error drops what came so far.
IoResult<std::string> Stream::read_to_end(std::size_t limit) {
  std::string data;
  char buffer[4096];
  for (;;) {
    if (!wait_ready(fd_, timeout_, deadline_, POLLIN)) return std::unexpected(IoError{IoError::Kind::timed_out, {}});
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0) return data;
    if (got < 0) {
      if (retry(errno)) continue;
      return std::unexpected(failure());
    }
    data.append(buffer, static_cast<std::size_t>(got));
    // Checked after each piece, so `data` passes the limit by at most one buffer, 4096 bytes;
    // exactly `limit` bytes are still accepted.
    if (data.size() > limit) return std::unexpected(IoError{IoError::Kind::failed, "more than the limit"});
  }
}

// Lets the peer's read reach its end while this side can still receive the answer.
bool Stream::end_writing() { return ::shutdown(fd_, SHUT_WR) == 0; }

std::optional<std::uint32_t> Stream::peer_uid() const {
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel fills in the uid the peer had when the connection was set up, not one the peer sent
  // itself.
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  return peer.uid;
}

void Stream::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
  // A blocking write would wait past the deadline for room in the socket.
  if (deadline && !timeout_ && fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

std::optional<std::uint32_t> socket_file_owner(const std::filesystem::path& path) {
  struct stat status {};
  // lstat looks at the entry itself, so a symbolic link to a socket gives no owner.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return status.st_uid;
}

std::optional<Stream> connect(const std::filesystem::path& path, std::optional<std::chrono::milliseconds> timeout) {
  const auto address = address_of(path);
  if (!address) return std::nullopt;
  // Non-blocking only with a time-out; connect then fails at once when the listener's queue is
  // full instead of waiting for room.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeout ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return Stream(fd, timeout);
}

// ---------------------------------------------------------------- Listener

std::expected<std::unique_ptr<Listener>, std::string> Listener::listen(const std::filesystem::path& path) {
  const auto refused = [&path](int error) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), std::strerror(error)));
  };
  const auto address = address_of(path);
  if (!address) return refused(ENAMETOOLONG);
  ::unlink(path.c_str());  // a stale socket of a crashed run
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refused(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return refused(error);
  }
  return std::unique_ptr<Listener>(new Listener(fd, path));
}

Listener::~Listener() { close(); }

std::optional<Stream> Listener::accept() {
  for (;;) {
    // Read anew each round, so a close between two rounds ends the loop.
    const int fd = fd_.load();
    if (fd < 0) return std::nullopt;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;  // the listener was closed
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid()) {
      return Stream(client, std::nullopt);
    }
    ::close(client);  // another user's process: not a byte is read
  }
}

void Listener::close() {
  // The exchange lets exactly one caller do the teardown when close is called again, for instance
  // by the destructor.
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);  // wakes a waiting accept
  ::close(fd);
  ::unlink(path_.c_str());
}

}  // namespace melvra::platform::local_socket
