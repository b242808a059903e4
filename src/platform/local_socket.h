// Local stream sockets between this program and other processes of the same
// machine: the Discord desktop client's socket, and the socket on which the
// running instance hears of later starts.
//
//   auto stream = local_socket::connect(path, std::chrono::milliseconds(3000));
//   if (!stream) ... nothing listens there ...
//   if (auto sent = stream->write_all(bytes); !sent) ... sent.error().kind ...
//
//   auto listener = local_socket::Listener::listen(path);   // on a thread of its own:
//   while (auto peer = (*listener)->accept()) { ... peer->read_to_end(limit) ... }
//   (*listener)->close();                                  // from any thread: accept returns none
//
// A listener lets in only processes of the same user: the peer's credentials
// are checked before a byte is read, and any other peer is closed unread.
// A client that must talk only to its own user checks the socket file's
// owner before connecting and the listener's user after:
//
//   if (local_socket::socket_file_owner(path) != ::getuid()) ... not ours ...
//   auto stream = local_socket::connect(path, limit);
//   if (!stream || stream->peer_uid() != ::getuid()) ... not ours ...
//   stream->set_deadline(std::chrono::steady_clock::now() + limit);   // one limit for a whole exchange
//
// Linux: Unix domain stream sockets; the peer check reads SO_PEERCRED.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace melvra::platform::local_socket {

// Why a read or a write stopped.
struct IoError {
  enum class Kind : std::uint8_t { timed_out, closed, failed };
  Kind kind = Kind::failed;
  std::string detail;  // the system's reason, for `failed`
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

// One connection; closed when it goes. Not thread-safe: one user at a time.
class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Writes every byte; the error is `timed_out` or `failed`.
  IoResult<> write_all(std::string_view bytes);
  // Fills `into` exactly; `closed` when the peer ends first.
  IoResult<> read_exact(std::span<char> into);
  // Reads until the peer ends its side; `failed` past `limit` bytes.
  IoResult<std::string> read_to_end(std::size_t limit);
  // Tells the peer that nothing more comes; reading goes on.
  bool end_writing();
  void close();
  // The user of the process that listens at the other end, as the system
  // recorded it when the connection was made; none when it cannot be read.
  std::optional<std::uint32_t> peer_uid() const;
  // From now on reads and writes stop with `timed_out` once `deadline` has
  // passed, however much data keeps coming; none lifts it. A stream without
  // a time-out stops blocking for it.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  friend std::optional<Stream> connect(const std::filesystem::path&, std::optional<std::chrono::milliseconds>);
  friend class Listener;
  Stream(int fd, std::optional<std::chrono::milliseconds> timeout) : fd_(fd), timeout_(timeout) {}

  int fd_ = -1;
  std::optional<std::chrono::milliseconds> timeout_;  // none: wait as long as it takes
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Connects to the socket at `path`; none when nothing listens there, or the
// path is too long for a socket address. With `timeout`, the connection is
// made only if it can be at once, and each later read or write waits at most
// that long for the socket.
std::optional<Stream> connect(const std::filesystem::path& path,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The user owning the socket file at `path`, read without following a link;
// none when there is no socket there (nothing, a link, another kind of file).
std::optional<std::uint32_t> socket_file_owner(const std::filesystem::path& path);

class Listener {
 public:
  // Listens at `path`, replacing the socket file an earlier run may have
  // left. The error reads "cannot listen on <path>: <reason>".
  static std::expected<std::unique_ptr<Listener>, std::string> listen(const std::filesystem::path& path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next peer of this user. None once the listener is closed.
  std::optional<Stream> accept();
  // Makes a waiting `accept` return, closes the socket and removes its file.
  // Any thread; only the first call acts.
  void close();

 private:
  Listener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  std::atomic<int> fd_;
  std::filesystem::path path_;
};

}  // namespace melvra::platform::local_socket
