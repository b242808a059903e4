// A stand-in for the tunnel tool, compiled so that /proc/<pid>/exe names it.
// Started as `<tool> run -c <config>`, it:
// - records its arguments and the configuration it was given in
//   $FAKE_TUNNEL_RECORD.args and $FAKE_TUNNEL_RECORD.config (when set), and
//   appends a line to $FAKE_TUNNEL_RECORD.starts;
// - serves SOCKS5 (no authentication, CONNECT) on 127.0.0.1:10808, appending
//   each requested destination to $FAKE_TUNNEL_RECORD.targets, and connects
//   to $FAKE_TUNNEL_ORIGIN ("host:port") instead when that is set;
// - ends when its configuration file goes away (the test's home is removed),
//   so that a test that fails halfway leaves nothing running, and exits with
//   1 when the port is taken, as the real tool would fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string record_base() {
  const char* base = std::getenv("FAKE_TUNNEL_RECORD");
  return base == nullptr ? std::string() : std::string(base);
}

void append(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << text;
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, in, size);
    if (wrote <= 0) return false;
    in += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

int connect_to(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void pump(int from, int to) {
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got <= 0 || !write_all(to, buffer, static_cast<std::size_t>(got))) break;
  }
  ::shutdown(to, SHUT_WR);
}

void relay(int client) {
  unsigned char head[2];
  unsigned char methods[255];
  unsigned char request[4];
  if (!read_exact(client, head, 2) || head[0] != 5 || !read_exact(client, methods, head[1])) return;
  const unsigned char no_auth[2] = {5, 0};
  if (!write_all(client, no_auth, 2) || !read_exact(client, request, 4) || request[1] != 1) return;
  std::string host;
  if (request[3] == 1) {
    unsigned char ip[4];
    if (!read_exact(client, ip, 4)) return;
    host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  } else if (request[3] == 3) {
    unsigned char length = 0;
    if (!read_exact(client, &length, 1)) return;
    host.resize(length);
    if (!read_exact(client, host.data(), length)) return;
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!read_exact(client, port_bytes, 2)) return;
  const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  append(record_base().empty() ? "" : record_base() + ".targets", host + ":" + std::to_string(port) + "\n");

  std::string target_host = host;
  std::uint16_t target_port = port;
  if (const char* origin = std::getenv("FAKE_TUNNEL_ORIGIN"); origin != nullptr) {
    const std::string text(origin);
    const auto colon = text.rfind(':');
    target_host = text.substr(0, colon);
    target_port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  }
  const int upstream = connect_to(target_host, target_port);
  const unsigned char reply[10] = {5, static_cast<unsigned char>(upstream < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
  if (!write_all(client, reply, sizeof reply) || upstream < 0) {
    if (upstream >= 0) ::close(upstream);
    return;
  }
  std::thread back(pump, upstream, client);
  pump(client, upstream);
  back.join();
  ::close(upstream);
}

void serve(int client) {
  relay(client);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "run" || args[1] != "-c") return 2;
  const std::filesystem::path config = args[2];
  if (const std::string base = record_base(); !base.empty()) {
    std::ofstream(base + ".args") << args[0] << '\n' << args[1] << '\n' << args[2] << '\n';
    std::ifstream in(config, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::ofstream(base + ".config", std::ios::binary) << content.str();
    append(base + ".starts", "start\n");
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(10808);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    return 1;
  }
  std::thread([listener] {
    while (true) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client >= 0) std::thread(serve, client).detach();
    }
  }).detach();

  // A safety net: a test that is gone leaves no tool running for long.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::filesystem::exists(config) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
