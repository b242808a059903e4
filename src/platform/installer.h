// Starting a downloaded installer in a helper that outlives the program, and
// starting the program again once the installer has succeeded.
//
//   auto gate = installer::launch(installer_path, program_path);
//   if (!gate) ... gate.error() ...
//   gate->keep_until_exit();   // the helper restarts the program after this process ends
//   app.exit(0);
//
// Linux: a ".deb" goes through `pkexec apt-get install -y <path>`, an ".rpm"
// through `pkexec dnf install -y <path>` (`pkexec rpm -U <path>` without dnf),
// an ".AppImage" is made executable and is itself the program started again;
// anything else is refused. The programs are found on PATH. The helper is
// /bin/sh running a fixed script in a session of its own, its standard
// streams on /dev/null; every path reaches it as an argument of its own. It
// runs the installer, waits for it, and when it succeeded waits for this
// process to end (a pipe whose write end only this process holds) and starts
// the program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace melvra::platform::installer {

// The write end of the pipe the helper waits on. Dropping it lets the helper
// go on at once; `keep_until_exit` leaves it open until the process ends.
class ExitGate {
 public:
  explicit ExitGate(int fd) : fd_(fd) {}
  ExitGate(ExitGate&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ExitGate& operator=(ExitGate&&) = delete;
  ExitGate(const ExitGate&) = delete;
  ~ExitGate();
  void keep_until_exit() { fd_ = -1; }

 private:
  int fd_;
};

// Starts the helper for `installer`; `program` is started again after a
// successful installation. The error says why nothing was started.
std::expected<ExitGate, std::string> launch(const std::filesystem::path& installer,
                                            const std::filesystem::path& program);

}  // namespace melvra::platform::installer
