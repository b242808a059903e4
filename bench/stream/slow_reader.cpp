// Listeners that really take a body at a set rate, for the stream benchmark's
// memory row: N connections to one plain-HTTP URL, each with a small receive
// buffer, each reading no more than rate x elapsed time at any moment. (A
// client that paces by averaging, with the kernel's usual receive buffer,
// takes several times its rate: the buffer fills at once and the average only
// catches up later.) The server under test therefore holds the rest.
//
//   melvra_stream_slow_reader --readers N --rate-kib R --seconds S URL
//
// Prints, when every reader is done, the body bytes each one got, one line
// per reader. Exits 1 when a connection could not be made or answered no
// 200 head.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A piece small enough that the pace stays even within a second.
constexpr std::size_t kPiece = 4096;
// Asked for; the kernel doubles it and keeps a floor of its own.
constexpr int kReceiveBuffer = 4096;

struct Settings {
  std::size_t readers = 32;
  std::size_t rate = 64 * 1024;  // bytes per second
  std::chrono::seconds length{10};
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

std::optional<unsigned long> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const std::string copy(text);
  const unsigned long value = std::strtoul(copy.c_str(), &end, 10);
  if (*end != '\0' || value == 0) return std::nullopt;
  return value;
}

// http://<IPv4 address>:<port><path> only: the benchmark's own servers.
bool parse_url(std::string_view url, Settings& settings) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  settings.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  settings.host = std::string(authority.substr(0, colon));
  const auto port = parse_number(authority.substr(colon + 1));
  if (!port || *port > 65535) return false;
  settings.port = static_cast<std::uint16_t>(*port);
  return true;
}

std::optional<Settings> parse_arguments(int argc, char** argv) {
  Settings settings;
  bool have_url = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--")) {
      if (have_url || !parse_url(name, settings)) return std::nullopt;
      have_url = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const auto value = parse_number(argv[++i]);
    if (!value) return std::nullopt;
    if (name == "--readers") settings.readers = *value;
    else if (name == "--rate-kib") settings.rate = *value * 1024;
    else if (name == "--seconds") settings.length = std::chrono::seconds(*value);
    else return std::nullopt;
  }
  if (!have_url) return std::nullopt;
  return settings;
}

// The body bytes one reader got, or none when it got no 200 answer.
std::optional<std::size_t> read_slowly(const Settings& settings, Clock::time_point end) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Before connecting, so that the window offered from the start is small.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  timeval wait{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  if (::inet_pton(AF_INET, settings.host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  const std::string request = "GET " + settings.path + " HTTP/1.1\r\nHost: " + settings.host + ":" +
                              std::to_string(settings.port) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;

  const auto start = Clock::now();
  std::string head;
  bool in_body = false;
  std::size_t taken = 0;  // everything read, head included: the pace counts bytes off the wire
  std::size_t body = 0;
  char buffer[kPiece];
  while (Clock::now() < end) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto allowed = static_cast<std::size_t>(elapsed * static_cast<double>(settings.rate));
    if (allowed < taken + kPiece) {
      const double due = static_cast<double>(taken + kPiece) / static_cast<double>(settings.rate);
      const auto wake = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due));
      std::this_thread::sleep_until(std::min(wake, end));
      continue;
    }
    const ssize_t got = ::recv(fd, buffer, kPiece, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    taken += static_cast<std::size_t>(got);
    if (in_body) {
      body += static_cast<std::size_t>(got);
      continue;
    }
    head.append(buffer, static_cast<std::size_t>(got));
    if (const auto blank = head.find("\r\n\r\n"); blank != std::string::npos) {
      if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) return std::nullopt;
      in_body = true;
      body = head.size() - (blank + 4);
    } else if (head.size() > 64 * 1024) {
      return std::nullopt;
    }
  }
  if (!in_body) return std::nullopt;
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse_arguments(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: %s [--readers N] [--rate-kib R] [--seconds S] http://ADDRESS:PORT/PATH\n", argv[0]);
    return 2;
  }
  const auto end = Clock::now() + settings->length;
  std::vector<std::optional<std::size_t>> results(settings->readers);
  std::vector<std::thread> threads;
  threads.reserve(settings->readers);
  for (std::size_t i = 0; i < settings->readers; ++i)
    threads.emplace_back([&, i] { results[i] = read_slowly(*settings, end); });
  for (auto& thread : threads) thread.join();

  int status = 0;
  for (const auto& result : results) {
    if (!result) status = 1;
    std::printf("%zu\n", result.value_or(0));
  }
  return status;
}
