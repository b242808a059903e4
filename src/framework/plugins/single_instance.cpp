// One running instance per user: the first start holds a lock file and
// listens on a Unix socket in the user's runtime folder; a later start finds
// the lock taken, hands its arguments and working folder over the socket and
// ends with exit code 0.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/log.h"
#include "core/thread.h"
#include "framework/plugins/plugins.h"
#include "platform/folders.h"

namespace melvra::fw::plugins {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "melvra_lib::plugins::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;

struct Instance {
  SecondInstanceHandler handler;
  int lock_fd = -1;
  int listen_fd = -1;
  fs::path socket_path;
};

fs::path runtime_folder(const std::string& identifier) {
  const auto runtime = platform::folders::session_runtime_folder();
  const fs::path base = runtime ? *runtime : fs::temp_directory_path() / fmt::format("melvra-{}", ::getuid());
  return base / identifier;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_message(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
  }
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Hands this start over to the running instance.
bool hand_over(const fs::path& socket_path, const std::vector<std::string>& args) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un address = address_of(socket_path);
  std::error_code error;
  const std::string cwd = fs::current_path(error).string();
  const std::string message = Json{{"args", args}, {"cwd", cwd}}.dump();
  const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
  if (sent) (void)read_message(fd);  // the running instance acknowledges by closing
  ::close(fd);
  return sent;
}

void serve(std::shared_ptr<Instance> instance, AppHandle app) {
  for (;;) {
    const int client = ::accept4(instance->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was closed
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool same_user =
        ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
    auto message = same_user ? read_message(client) : std::nullopt;
    ::close(client);
    if (!message) continue;
    const Json parsed = Json::parse(*message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array()) continue;
    std::vector<std::string> args;
    for (const auto& arg : parsed["args"]) {
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
    const std::string cwd = parsed.value("cwd", std::string());
    app.post([instance, app, args = std::move(args), cwd] { instance->handler(app, args, cwd); });
  }
}

Result<> start(const std::shared_ptr<Instance>& instance, const AppHandle& app) {
  const fs::path folder = runtime_folder(app.context().identifier);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  ::chmod(folder.c_str(), 0700);
  const fs::path lock_path = folder / "instance.lock";
  instance->socket_path = folder / "instance.sock";

  instance->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (instance->lock_fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(instance->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: hand this start over and end quietly.
    if (hand_over(instance->socket_path, app.args())) {
      std::fflush(stdout);  // not all streams: a reader may hold stdin locked
      std::fflush(stderr);
      std::_Exit(0);
    }
    return std::unexpected(std::string("another instance holds the lock but does not answer"));
  }

  ::unlink(instance->socket_path.c_str());  // a stale socket of a crashed run
  instance->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(instance->socket_path);
  if (instance->listen_fd < 0 ||
      ::bind(instance->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(instance->listen_fd, 8) != 0) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", instance->socket_path.string(), std::strerror(errno)));
  }
  auto thread = core::start_thread([instance, app] { serve(instance, app); });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  MELVRA_DEBUG(kTarget, log::tag::sys, "listening for later starts on {}", instance->socket_path.string());
  return {};
}

std::shared_ptr<Instance>& current_instance() {
  static std::shared_ptr<Instance> instance;
  return instance;
}

}  // namespace

Plugin single_instance(SecondInstanceHandler handler) {
  auto instance = std::make_shared<Instance>();
  instance->handler = handler;
  Plugin plugin{.name = "single-instance"};
  plugin.state = std::make_shared<SecondInstanceHandler>(std::move(handler));
  plugin.state_type = std::type_index(typeid(SecondInstanceHandler));
  plugin.setup = [instance](const AppHandle& app) -> Result<> {
    current_instance() = instance;
    return start(instance, app);
  };
  return plugin;
}

void release_single_instance() {
  const auto instance = current_instance();
  if (!instance) return;
  if (instance->listen_fd >= 0) {
    ::shutdown(instance->listen_fd, SHUT_RDWR);
    ::close(instance->listen_fd);
    instance->listen_fd = -1;
    ::unlink(instance->socket_path.c_str());
  }
  if (instance->lock_fd >= 0) {
    ::close(instance->lock_fd);  // closing drops the lock
    instance->lock_fd = -1;
  }
}

}  // namespace melvra::fw::plugins
