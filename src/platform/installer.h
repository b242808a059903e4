// Installing a downloaded update: what kind of file it is, a package
// installed with the administrator's rights while the program still runs, and
// a new version of the program started once this one has ended.
//
//   auto kind = installer::kind_of(path);              // refuses what cannot be installed
//   if (*kind == installer::Kind::program) {
//     auto gate = installer::start_after_exit(path);   // the helper waits for our end
//     gate->keep_until_exit();
//     app.exit(0);
//   } else if (installer::install_package(*kind, path)) {
//     app.restart();                                   // the version just installed
//   }
//
// Linux: a ".deb" goes through `pkexec apt-get install -y <path>`, an ".rpm"
// through `pkexec dnf install -y <path>` (`pkexec rpm -U <path>` without dnf);
// the programs are found in the absolute folders of PATH. `install_package`
// waits for the package tool however long the password prompt stays open: it
// blocks, so it runs on the blocking pool. An ".AppImage" is the new program
// itself: a detached helper (/bin/sh running a fixed script, the path an
// argument of its own) waits until this process has ended (a pipe whose write
// end only this process holds) and starts it. Anything else is refused.
// Every process starts through child_process.h; the caller hands over a file
// it has checked and that nobody else can change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/fd.h"

namespace melvra::platform::installer {

enum class Kind : std::uint8_t { deb, rpm, program };

// The kind by the file's extension; the error says why it cannot be installed.
std::expected<Kind, std::string> kind_of(const std::filesystem::path& installer);

// Installs a ".deb" or ".rpm" and waits for it. The error says why it was not
// installed: the tools are missing, the prompt was declined or the tool failed.
std::expected<void, std::string> install_package(Kind kind, const std::filesystem::path& package);

// The write end of the pipe the helper waits on. Dropping it lets the helper
// go on at once; `keep_until_exit` leaves it open until the process ends.
class ExitGate {
 public:
  explicit ExitGate(core::UniqueFd fd) : fd_(std::move(fd)) {}
  void keep_until_exit() { (void)fd_.release(); }

 private:
  core::UniqueFd fd_;
};

// Starts the helper that runs `program` (made executable by the caller) once
// this process has ended. The error says why nothing was started.
std::expected<ExitGate, std::string> start_after_exit(const std::filesystem::path& program);

}  // namespace melvra::platform::installer
