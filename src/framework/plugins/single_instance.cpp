// One running instance per user: the first start holds a lock file and
// listens on a local socket (platform/local_socket.h) in a private folder of
// the user's runtime folder, which lets in only the same user's processes; a
// later start finds the lock taken, checks that the listening process is its
// own user's, hands its arguments and working folder over the socket
// (hand_over.h) and ends with exit code 0.
//
// The folder is $XDG_RUNTIME_DIR/<identifier>, or without a runtime folder
// <temp>/melvra-<uid>/<identifier>, each used only when it is private (a real
// folder of this user with mode 0700). When it is not, or the listening
// process belongs to another user, this start runs as the first instance and
// hands nothing over: whoever made the folder or the socket gets no
// argument, and cannot keep the program from starting.
//
// Every exchange has a time limit, so a peer that connects and says nothing,
// or a listener that never answers, holds up a start for a few seconds only;
// a message that is not one is logged and the listener goes on.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/files.h"
#include "core/log.h"
#include "core/thread.h"
#include "framework/plugins/hand_over.h"
#include "framework/plugins/plugins.h"
#include "platform/folders.h"
#include "platform/local_socket.h"

namespace melvra::fw::plugins {

namespace {

namespace fs = std::filesystem;
namespace local_socket = platform::local_socket;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "melvra_lib::plugins::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
// How long the running instance gives one later start to send its message.
constexpr auto kPeerTimeLimit = std::chrono::seconds(2);
// How long a later start waits for the whole hand-over: longer than the
// running instance gives a peer, so that one silent peer ahead of it in
// line does not make it fail.
constexpr auto kHandOverTimeLimit = std::chrono::seconds(6);

struct Instance {
  SecondInstanceHandler handler;
  core::UniqueFd lock;
  std::unique_ptr<local_socket::Listener> listener;
};

// The private folder of the lock and the socket, or why there is none.
std::expected<fs::path, std::string> instance_folder(const std::string& identifier) {
  fs::path base;
  if (auto runtime = platform::folders::session_runtime_folder()) {
    // The session's runtime folder is the user's own by the desktop's rules.
    base = std::move(*runtime);
    std::error_code ignored;
    fs::create_directories(base, ignored);
  } else {
    auto temp = platform::folders::base_folder(platform::folders::Base::temp);
    if (!temp) return std::unexpected(std::move(temp.error()));
    // Anyone may create this name in the shared temporary folder first.
    base = *temp / fmt::format("melvra-{}", ::getuid());
    if (auto private_base = core::ensure_private_dir(base); !private_base) {
      return std::unexpected(std::move(private_base.error()));
    }
  }
  fs::path folder = base / identifier;
  if (auto private_folder = core::ensure_private_dir(folder); !private_folder) {
    return std::unexpected(std::move(private_folder.error()));
  }
  return folder;
}

void run_alone(std::string_view reason) {
  MELVRA_ERROR(kTarget, log::tag::sys, "{}: starting as the first instance, handing nothing over", reason);
}

enum class HandOverOutcome { handed, refused, no_answer };

// Hands this start over to the running instance.
HandOverOutcome hand_over(const fs::path& socket_path, const std::vector<std::string>& args) {
  auto stream = local_socket::connect(socket_path, std::chrono::milliseconds(kHandOverTimeLimit));
  if (!stream) return HandOverOutcome::no_answer;
  // Not a byte for a listener of another user.
  if (const auto owner = stream->peer_uid(); owner != ::getuid()) {
    run_alone(owner ? fmt::format("the process listening on {} belongs to another user (uid {})",
                                  socket_path.string(), *owner)
                    : fmt::format("the process listening on {} cannot be identified", socket_path.string()));
    return HandOverOutcome::refused;
  }
  stream->set_deadline(Clock::now() + kHandOverTimeLimit);
  std::error_code error;
  const std::string cwd = fs::current_path(error).native();
  const std::string message = write_hand_over({.args = args, .cwd = cwd});
  if (!stream->write_all(message) || !stream->end_writing()) return HandOverOutcome::no_answer;
  // The running instance acknowledges by closing.
  if (!stream->read_to_end(kMaxMessage)) return HandOverOutcome::no_answer;
  return HandOverOutcome::handed;
}

void serve(const std::shared_ptr<Instance>& instance, const AppHandle& app) {
  // Only later starts of the same user come through.
  while (auto peer = instance->listener->accept()) {
    peer->set_deadline(Clock::now() + kPeerTimeLimit);
    auto message = peer->read_to_end(kMaxMessage);
    peer->close();
    if (!message) {
      const auto& failure = message.error();
      MELVRA_WARN(kTarget, log::tag::sys, "a later start sent no message: {}",
                  failure.kind == local_socket::IoError::Kind::timed_out ? std::string("timed out") : failure.detail);
      continue;
    }
    auto handed = read_hand_over(*message);
    if (!handed) {
      MELVRA_WARN(kTarget, log::tag::sys, "a later start's message was refused: {}", handed.error());
      continue;
    }
    app.post([instance, app, handed = std::move(*handed)] { instance->handler(app, handed.args, handed.cwd); });
  }
}

Result<> start(const std::shared_ptr<Instance>& instance, const AppHandle& app) {
  const auto folder = instance_folder(app.context().identifier);
  if (!folder) {
    run_alone(folder.error());
    return {};
  }
  const fs::path lock_path = *folder / "instance.lock";
  const fs::path socket_path = *folder / "instance.sock";

  instance->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!instance->lock) {
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), core::os_text(errno)));
  }
  if (::flock(instance->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    instance->lock.reset();
    // Another instance runs: hand this start over and end quietly.
    switch (hand_over(socket_path, app.args())) {
      case HandOverOutcome::handed:
        std::fflush(stdout);  // not all streams: a reader may hold stdin locked
        std::fflush(stderr);
        std::_Exit(0);
      case HandOverOutcome::refused:
        return {};
      case HandOverOutcome::no_answer:
        break;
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
  instance.lock.reset();  // closing drops the lock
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
