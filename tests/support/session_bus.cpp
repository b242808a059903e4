/*
 * Starts a `dbus-daemon` with its standard output on a pipe and takes the first line it prints as
 * the bus address. Every failure ends the constructor early with `error_` set and `address_`
 * empty, so callers check `error()` first. The destructor ends and reaps the daemon.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/spawn.h"

extern char** environ;

namespace melvra::test {

SessionBus::SessionBus() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"dbus-daemon", "--session", "--print-address", "--nofork", nullptr};
  const int failed = spawn_with_default_signals(&daemon_, "/usr/bin/dbus-daemon", &actions,
                                                const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed != 0) {
    // Restores the "no process" value that the destructor tests for, whatever the failed spawn
    // left in it.
    daemon_ = -1;
    ::close(out[0]);
    error_ = "cannot start /usr/bin/dbus-daemon";
    return;
  }
  // The daemon prints its address once it takes connections.
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The line may arrive in pieces, so reading goes on until a newline, end of file or ten seconds.
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    printed.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (printed.find('\n') == std::string::npos) {
    // `daemon_` stays set here, so the destructor still ends a daemon that printed nothing.
    error_ = "dbus-daemon printed no address: " + printed;
    return;
  }
  address_ = printed.substr(0, printed.find('\n'));
}

SessionBus::~SessionBus() {
  // Also guards `kill`, which takes 0 or -1 as a whole group of processes.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  ::waitpid(daemon_, nullptr, 0);
}

}  // namespace melvra::test
