// A fault soak of the stream proxy: the real program (the headless driver)
// serves 64 page connections at a time for a given time against an origin in
// a private network namespace that misbehaves on a schedule. nginx serves the
// healthy answers (a track, a playlist, a redirect); a server of our own on
// port 8081 of the same address resets connections, answers 502, sends huge
// headers, stalls a body or hangs up in the middle of one. The pages read
// whole answers, read slowly, or hang up mid-body.
//
//   melvra_stream_soak [--seconds N] [--connections N]
//
// Every sampling period (a minute, or a third of a short run) the clients
// pause until no request is open, and the program's RSS, descriptors and
// threads are printed. At the end: the answers by status. Exits 1 when RSS
// grew by more than 8 MiB or descriptors by more than 16 between the first
// sample after the warm-up (two minutes, or a third of a short run) and the
// last, or when an answer was malformed; 2 when it cannot run (no root, no
// `ip netns`, no nginx).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/drive.h"
#include "support/netns_origin.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kFaultPort = 8081;
constexpr std::size_t kTrackSize = 2 << 20;
constexpr std::size_t kMaxHead = 64 << 10;

// ---- the misbehaving origin -------------------------------------------------

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits until the peer closes, `limit` passes or `stop` is set.
void wait_for_close(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char sink[4096];
  while (!stop && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

class FaultServer {
 public:
  // The listening socket is made inside the namespace, then used from here.
  FaultServer(const std::string& netns, const std::string& address) {
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int theirs = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    std::thread maker([&] {
      if (own < 0 || theirs < 0 || ::setns(theirs, CLONE_NEWNET) != 0) return;
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kFaultPort);
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 256) != 0) {
        ::close(listener_);
        listener_ = -1;
      }
      ::setns(own, CLONE_NEWNET);
    });
    maker.join();
    if (own >= 0) ::close(own);
    if (theirs >= 0) ::close(theirs);
    if (listener_ < 0) throw std::runtime_error("the fault server could not listen in the namespace");
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FaultServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers = std::move(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // A finished thread keeps its stack until it is joined: over a long run
      // the unjoined ones exhaust the process's mappings and threads.
      std::erase_if(workers_, [](Worker& worker) {
        if (!*worker.finished) return false;
        worker.thread.join();
        return true;
      });
      auto finished = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, finished] {
                            serve(fd);
                            ::close(fd);
                            *finished = true;
                          }),
                          finished});
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const auto path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    const std::string body_part(64 << 10, 'x');
    if (path == "/reset") {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (path == "/502") {
      send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 11\r\nConnection: close\r\n\r\nbad gateway");
    } else if (path == "/huge-headers") {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      for (int i = 0; i < 64; ++i) answer += fmt::format("X-Filler-{}: {}\r\n", i, std::string(4000, 'h'));
      send_all(fd, answer + "\r\nok");
    } else if (path == "/stall") {
      if (send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1048576\r\n\r\n") &&
          send_all(fd, body_part))
        wait_for_close(fd, stop_, 120s);
    } else if (path == "/cut") {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1048576\r\n\r\n");
      send_all(fd, body_part);
      send_all(fd, body_part);
    } else {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

// ---- the pages ----------------------------------------------------------------

enum class Reader { whole, slow, hang_up };

struct Scenario {
  std::string target;  // the origin URL
  Reader reader;
  bool healthy;  // the origin answers it properly: a whole answer is due
};

std::string encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Outcome {
  int status = 0;  // 0: no answer
  bool malformed = false;
  std::string why;
};

// Reads one answer of the proxy, checking its framing as far as it is read.
Outcome fetch(std::uint16_t port, const Scenario& scenario) {
  Outcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A stalled body is given up after this long.
  const timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return {0, true, "cannot connect"};
  }
  const std::string request = fmt::format(
      "GET /stream?url={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", encoded(scenario.target), port);
  send_all(fd, request);

  std::string data;
  char buffer[16 << 10];
  const auto receive = [&](std::size_t most) {
    const ssize_t got = ::recv(fd, buffer, std::min(most, sizeof buffer), 0);
    if (got > 0) data.append(buffer, static_cast<std::size_t>(got));
    return got;
  };
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return ::close(fd), Outcome{0, true, "head too long"};
    if (receive(sizeof buffer) <= 0) {
      ::close(fd);
      if (!data.empty()) return {0, true, "cut inside the head"};
      return {0, scenario.healthy, "no answer"};
    }
  }
  const std::string head = data.substr(0, head_end + 2);
  data.erase(0, head_end + 4);
  int status = 0;
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ") ||
      std::from_chars(head.data() + 9, head.data() + 12, status).ec != std::errc() || status < 100 || status > 599)
    return ::close(fd), Outcome{0, true, "bad status line: " + head.substr(0, 40)};
  out.status = status;
  std::optional<std::size_t> length;
  bool chunked = false;
  std::string lower = head;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (const auto at_length = lower.find("\r\ncontent-length:"); at_length != std::string::npos) {
    std::size_t value = 0;
    const char* first = lower.data() + at_length + 17;
    while (*first == ' ') ++first;
    if (std::from_chars(first, lower.data() + lower.size(), value).ec != std::errc())
      return ::close(fd), Outcome{status, true, "bad Content-Length"};
    length = value;
  }
  chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
  if (length && chunked) return ::close(fd), Outcome{status, true, "both a length and chunks"};

  // The body: whole, slowly for a while, or only its first 64 KiB.
  const auto started = Clock::now();
  bool ended = false;
  for (;;) {
    if (scenario.reader == Reader::hang_up && data.size() >= (64 << 10)) break;
    if (scenario.reader == Reader::slow) {
      if (Clock::now() - started > 2s) break;
      std::this_thread::sleep_for(50ms);
    }
    const ssize_t got = receive(scenario.reader == Reader::slow ? 16 << 10 : sizeof buffer);
    if (got == 0) {
      ended = true;
      break;
    }
    if (got < 0) break;  // timed out: a stalled body
  }
  ::close(fd);

  if (length && data.size() > *length) return {status, true, "more body than its length"};
  if (chunked) {
    // Every whole chunk read must be well framed.
    std::size_t pos = 0;
    while (pos < data.size()) {
      const auto line_end = data.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      std::size_t size = 0;
      if (std::from_chars(data.data() + pos, data.data() + line_end, size, 16).ec != std::errc())
        return {status, true, "bad chunk size"};
      pos = line_end + 2 + size + 2;
      if (size == 0) break;
    }
  }
  if (scenario.healthy && scenario.reader == Reader::whole && status == 200 && ended && length && data.size() != *length)
    return {status, true, "a healthy answer cut short"};
  return out;
}

// ---- the program's figures ----------------------------------------------------

struct Figures {
  long rss_kib = 0;
  long descriptors = 0;
  long threads = 0;
};

Figures figures_of(pid_t pid) {
  Figures out;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) out.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) out.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++out.descriptors;
  return out;
}

// Lets the pages run, or holds them until no request is open.
class Pause {
 public:
  bool enter(const std::atomic<bool>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !paused_ || done; });
    ++open_;
    return !done;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
  }
  void hold() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.wait(lock, [&] { return open_ == 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }
  void wake() { changed_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  int open_ = 0;
};

int run(int seconds, int connections) {
  if (auto reason = melvra::test::NetnsOrigin::unavailable_reason()) {
    std::fprintf(stderr, "stream soak: cannot run: %s\n", reason->c_str());
    return 2;
  }
  melvra::test::TempHome files;
  const fs::path www = files.path() / "www";
  fs::create_directories(www);
  fs::permissions(files.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(www, fs::perms::all, fs::perm_options::add);
  melvra::test::write_file(www / "track.bin", std::string(kTrackSize, 't'));
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  for (int i = 0; i < 200; ++i) playlist += fmt::format("#EXTINF:4.0,\nseg{}.ts\n", i);
  melvra::test::write_file(www / "list.m3u8", playlist + "#EXT-X-ENDLIST\n");

  melvra::test::NetnsOrigin origin(www, {{"/redirect", "/track.bin"}});
  FaultServer faults(origin.namespace_name(), origin.address());
  const auto fault = [&](std::string_view path) {
    return fmt::format("http://{}:{}{}", origin.address(), kFaultPort, path);
  };
  const std::vector<Scenario> schedule = {
      {origin.url("/track.bin"), Reader::whole, true},  {origin.url("/track.bin"), Reader::slow, true},
      {origin.url("/track.bin"), Reader::hang_up, true}, {origin.url("/redirect"), Reader::whole, true},
      {origin.url("/list.m3u8"), Reader::whole, true},   {fault("/reset"), Reader::whole, false},
      {fault("/502"), Reader::whole, false},             {fault("/huge-headers"), Reader::whole, false},
      {fault("/stall"), Reader::whole, false},           {fault("/cut"), Reader::whole, false},
  };

  melvra::test::Drive drive({.timeout = 60s});
  const auto ready = drive.wait_ready();
  const auto port = ready["ready"]["stream_port"].get<std::uint16_t>();
  const pid_t pid = drive.pid();

  std::atomic<bool> done{false};
  std::atomic<std::size_t> next{0};
  std::mutex results_mutex;
  std::map<int, std::size_t> by_status;
  std::vector<std::string> malformed;
  Pause pause;
  std::vector<std::thread> pages;
  for (int i = 0; i < connections; ++i) {
    pages.emplace_back([&] {
      while (pause.enter(done)) {
        const auto& scenario = schedule[next++ % schedule.size()];
        const Outcome outcome = fetch(port, scenario);
        pause.leave();
        std::lock_guard lock(results_mutex);
        ++by_status[outcome.status];
        if (outcome.malformed) malformed.push_back(scenario.target + ": " + outcome.why);
      }
      pause.leave();
    });
  }

  const auto period = std::chrono::seconds(std::min(60, std::max(1, seconds / 3)));
  const auto warm_up = std::chrono::seconds(std::min(120, std::max(1, seconds / 3)));
  const auto start = Clock::now();
  std::optional<Figures> base;
  Figures last;
  std::printf("%8s %10s %12s %8s\n", "seconds", "RSS (KiB)", "descriptors", "threads");
  for (auto at = start + period; at <= start + std::chrono::seconds(seconds); at += period) {
    std::this_thread::sleep_until(at);
    // Waiting for the open requests takes up to a stalled body's time.
    pause.hold();
    std::this_thread::sleep_for(1s);  // the program lets go of what the last answers held
    last = figures_of(pid);
    pause.release();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::printf("%8lld %10ld %12ld %8ld\n", static_cast<long long>(elapsed), last.rss_kib, last.descriptors,
                last.threads);
    std::fflush(stdout);
    if (!base && at - start >= warm_up) base = last;
  }
  done = true;
  pause.release();
  pause.wake();
  for (auto& page : pages) page.join();
  drive.close_input();
  const int exit_code = drive.wait_exit();

  std::size_t total = 0;
  std::printf("answers by status:");
  for (const auto& [status, count] : by_status) {
    std::printf(" %s=%zu", status == 0 ? "none" : std::to_string(status).c_str(), count);
    total += count;
  }
  std::printf(" (total %zu)\n", total);
  bool failed = exit_code != 0;
  if (exit_code != 0) std::printf("the program ended with %d\n", exit_code);
  for (const auto& text : malformed) std::printf("malformed: %s\n", text.c_str());
  failed = failed || !malformed.empty();
  if (base) {
    const long rss_growth = last.rss_kib - base->rss_kib;
    const long fd_growth = last.descriptors - base->descriptors;
    std::printf("after the warm-up: RSS %+ld KiB, descriptors %+ld, threads %+ld\n", rss_growth, fd_growth,
                last.threads - base->threads);
    if (rss_growth > 8 * 1024) std::printf("FAIL: RSS grew by more than 8 MiB\n"), failed = true;
    if (fd_growth > 16) std::printf("FAIL: descriptors grew by more than 16\n"), failed = true;
  }
  if (total == 0) std::printf("FAIL: no answer at all\n"), failed = true;
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  int connections = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) return 2;
    if (name == "--seconds") seconds = value;
    else if (name == "--connections") connections = value;
    else return 2;
  }
  try {
    return run(seconds, connections);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stream soak: %s\n", error.what());
    return 2;
  }
}
