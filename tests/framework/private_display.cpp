/*
 * Starts an X server for one test, points DISPLAY at it and, on request, starts a window manager
 * there. The constructor learns the display number through a pipe and must set DISPLAY before the
 * manager starts, since the manager and the readiness check both find the server through it. A
 * failed step leaves its reason in error_ and ends the setup; the destructor stops whatever was
 * started.
 */
#include "framework/private_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/eventually.h"
#include "support/spawn.h"

#include <X11/Xlib.h>

namespace melvra::test {
namespace {

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Marks the process as gone, so a second call does nothing.
  pid = -1;
}

// The window manager owns the selection WM_S0 once it manages screen 0.
bool wait_for_window_manager(std::chrono::seconds limit) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom selection = XInternAtom(display, "WM_S0", False);
  const bool owned = test::eventually([&] { return XGetSelectionOwner(display, selection) != 0; }, limit);
  XCloseDisplay(display);
  return owned;
}

}  // namespace

PrivateDisplay::PrivateDisplay(Options options) {
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The write end stays inheritable because the server writes to it; the read end above is closed
  // on exec.
  const std::string fd = std::to_string(fds[1]);
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  const char* server_argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                               nullptr};
  const int failed =
      spawn_with_default_signals(&server_, "/usr/bin/Xvfb", nullptr, const_cast<char* const*>(server_argv), environ);
  ::close(fds[1]);
  if (failed != 0) {
    server_ = -1;
    ::close(fds[0]);
    error_ = "cannot start /usr/bin/Xvfb";
    return;
  }
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  // The server ended without writing: our copy of the write end is closed, so the read stops
  // instead of hanging.
  if (number.empty()) {
    error_ = "Xvfb named no display";
    return;
  }
  if (const char* previous = std::getenv("DISPLAY")) previous_ = previous;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  if (!options.window_manager) return;

  const char* manager_argv[] = {"openbox", "--sm-disable", nullptr};
  if (spawn_with_default_signals(&manager_, "/usr/bin/openbox", nullptr, const_cast<char* const*>(manager_argv),
                                 environ) != 0) {
    manager_ = -1;
    error_ = "cannot start /usr/bin/openbox";
    return;
  }
  if (!wait_for_window_manager(std::chrono::seconds(20))) error_ = "openbox did not take the screen";
}

PrivateDisplay::~PrivateDisplay() {
  // The window manager is a client of the server, so it goes first.
  stop(manager_);
  stop(server_);
  if (previous_) ::setenv("DISPLAY", previous_->c_str(), 1);
}

}  // namespace melvra::test
