// One running instance per user: the first start holds a lock file and
// listens on a local socket (platform/local_socket.h) in the user's runtime
// folder, which lets in only the same user's processes; a later start finds
// the lock taken, hands its arguments and working folder over the socket and
// ends with exit code 0.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/log.h"
#include "core/thread.h"
#include "framework/plugins/plugins.h"
#include "platform/folders.h"
#include "platform/local_socket.h"

namespace melvra::fw::plugins {

namespace {

namespace fs = std::filesystem;
namespace local_socket = platform::local_socket;

constexpr const char* kTarget = "melvra_lib::plugins::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;

struct Instance {
  SecondInstanceHandler handler;
  int lock_fd = -1;
  std::unique_ptr<local_socket::Listener> listener;
};

fs::path runtime_folder(const std::string& identifier) {
  const auto runtime = platform::folders::session_runtime_folder();
  const fs::path base = runtime ? *runtime : fs::temp_directory_path() / fmt::format("melvra-{}", ::getuid());
  return base / identifier;
}

// Hands this start over to the running instance.
bool hand_over(const fs::path& socket_path, const std::vector<std::string>& args) {
  auto stream = local_socket::connect(socket_path);
  if (!stream) return false;
  std::error_code error;
  const std::string cwd = fs::current_path(error).string();
  const std::string message = Json{{"args", args}, {"cwd", cwd}}.dump();
  if (!stream->write_all(message) || !stream->end_writing()) return false;
  (void)stream->read_to_end(kMaxMessage);  // the running instance acknowledges by closing
  return true;
}

void serve(std::shared_ptr<Instance> instance, AppHandle app) {
  // Only later starts of the same user come through.
  while (auto peer = instance->listener->accept()) {
    auto message = peer->read_to_end(kMaxMessage);
    peer->close();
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
  const fs::path socket_path = folder / "instance.sock";

  instance->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (instance->lock_fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(instance->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: hand this start over and end quietly.
    if (hand_over(socket_path, app.args())) {
      std::fflush(stdout);  // not all streams: a reader may hold stdin locked
      std::fflush(stderr);
      std::_Exit(0);
    }
    return std::unexpected(std::string("another instance holds the lock but does not answer"));
  }

  auto listener = local_socket::Listener::listen(socket_path);
  if (!listener) return std::unexpected(std::move(listener.error()));
  instance->listener = std::move(*listener);
  auto thread = core::start_thread([instance, app] { serve(instance, app); });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  MELVRA_DEBUG(kTarget, log::tag::sys, "listening for later starts on {}", socket_path.string());
  return {};
}

// Gives up the lock and the socket.
void release(Instance& instance) {
  if (instance.listener) instance.listener->close();
  if (instance.lock_fd >= 0) {
    ::close(instance.lock_fd);  // closing drops the lock
    instance.lock_fd = -1;
  }
}

}  // namespace

Plugin single_instance(SecondInstanceHandler handler) {
  auto instance = std::make_shared<Instance>();
  instance->handler = handler;
  Plugin plugin{.name = "single-instance"};
  plugin.state = std::make_shared<SecondInstanceHandler>(std::move(handler));
  plugin.state_type = std::type_index(typeid(SecondInstanceHandler));
  plugin.setup = [instance](const AppHandle& app) { return start(instance, app); };
  plugin.on_restart = [instance](const AppHandle&) { release(*instance); };
  return plugin;
}

}  // namespace melvra::fw::plugins
