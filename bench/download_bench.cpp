// One large download from a loopback HTTP server through the download engine
// beside `curl -o` of the same file in the same run: throughput of each and
// how much the process's resident memory grows while the engine downloads
// (the aims: at least 90% of curl's throughput, growth under 16 MiB).
//
// The server sends a file from disk with sendfile(2), so that it adds no
// memory of its own to the figures. Usage: melvra_download_bench [--mib N] [--runs N]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "modules/downloads.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Serves `file` to every request on 127.0.0.1, one connection at a time.
class FileServer {
 public:
  explicit FileServer(fs::path file) : file_(std::move(file)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/file", port_); }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(client, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      ::fstat(fd, &info);
      const auto head = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: audio/mpeg\r\n"
          "Connection: close\r\n\r\n",
          info.st_size);
      if (::write(client, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
        off_t offset = 0;
        while (offset < info.st_size) {
          if (::sendfile(client, fd, &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0) break;
        }
      }
      ::close(fd);
      ::close(client);
    }
  }

  fs::path file_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_curl(const std::string& url, const fs::path& out) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  const fs::path folder = fs::temp_directory_path() / fmt::format("melvra-download-bench-{}", ::getpid());
  fs::create_directories(folder);
  const fs::path source = folder / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t state = 1;
    for (std::size_t m = 0; m < mib; ++m) {
      for (auto& c : block) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  FileServer server(source);
  auto runtime = melvra::core::Runtime::create({});
  if (!runtime) return 1;

  std::vector<double> curl_times, engine_times;
  long growth_kib = 0;
  for (int run = 0; run < runs; ++run) {
    const auto curl_out = folder / "curl.bin";
    curl_times.push_back(run_curl(server.url(), curl_out));
    fs::remove(curl_out);

    const auto out = folder / "engine.bin";
    // Resets the peak resident size, so that the peak below is this download's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    auto done = (*runtime)->block_on(melvra::modules::run_download(**runtime, server.url(), out, std::nullopt, false));
    engine_times.push_back(seconds_since(start));
    if (!done || done->bytes_written != static_cast<std::uint64_t>(bytes)) {
      std::fprintf(stderr, "download failed: %s\n", done ? "short" : done.error().c_str());
      return 1;
    }
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    fs::remove(out);
  }
  fs::remove_all(folder);

  std::ranges::sort(curl_times);
  std::ranges::sort(engine_times);
  const double curl = curl_times[curl_times.size() / 2];
  const double engine = engine_times[engine_times.size() / 2];
  const double mib_s = 1024.0 * 1024.0;
  std::printf("download of %zu MiB over loopback, median of %d runs:\n", mib, runs);
  std::printf("  curl -o:       %8.1f MiB/s\n", bytes / curl / mib_s);
  std::printf("  run_download:  %8.1f MiB/s  (%.0f%% of curl; aim: at least 90%%)\n", bytes / engine / mib_s,
              100.0 * curl / engine);
  std::printf("  resident memory growth during the download: %.1f MiB (aim: under 16 MiB)\n", growth_kib / 1024.0);
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
