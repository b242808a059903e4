#include "platform/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"

namespace melvra::platform::installer {

namespace {

namespace fs = std::filesystem;

// $1: the program to start once the pipe on fd 3 has reached its end, which
// happens when the old program has ended. No path is ever part of this text.
constexpr const char* kHelperScript =
    "while read -r _ <&3; do :; done\n"
    "exec \"$1\" 3<&-\n";

// The most of the package tool's error output a log line carries.
constexpr std::size_t kErrorExcerpt = 300;

std::expected<std::vector<std::string>, std::string> package_command(Kind kind, const fs::path& package) {
  const auto pkexec = find_program("pkexec");
  if (!pkexec) return std::unexpected(std::string("pkexec is not on PATH"));
  std::vector<std::string_view> tool{"apt-get", "install", "-y"};
  if (kind == Kind::rpm) {
    tool = {"dnf", "install", "-y"};
    if (!find_program("dnf")) tool = {"rpm", "-U"};
  }
  const auto program = find_program(tool.front());
  if (!program) return std::unexpected(fmt::format("{} is not on PATH", tool.front()));
  std::vector<std::string> command{pkexec->string(), program->string()};
  command.insert(command.end(), tool.begin() + 1, tool.end());
  command.push_back(package.string());
  return command;
}

}  // namespace

std::expected<Kind, std::string> kind_of(const fs::path& installer) {
  const std::string extension = installer.extension().string();
  if (extension == ".deb") return Kind::deb;
  if (extension == ".rpm") return Kind::rpm;
  if (extension == ".AppImage") return Kind::program;
  return std::unexpected(fmt::format("no way to install a \"{}\" file here", extension));
}

std::expected<void, std::string> install_package(Kind kind, const fs::path& package) {
  if (kind == Kind::program) return std::unexpected(std::string("not a package"));
  auto command = package_command(kind, package);
  if (!command) return std::unexpected(std::move(command.error()));
  // No limit: the password prompt stays open as long as the user leaves it.
  auto ran = run_program(*command);
  if (!ran) return std::unexpected(fmt::format("failed to start pkexec: {}", ran.error()));
  if (ran->exit_code != 0) {
    std::string excerpt = ran->err.substr(ran->err.size() > kErrorExcerpt ? ran->err.size() - kErrorExcerpt : 0);
    while (!excerpt.empty() && (excerpt.back() == '\n' || excerpt.back() == ' ')) excerpt.pop_back();
    return std::unexpected(fmt::format("the package was not installed (exit code {}): {}", ran->exit_code, excerpt));
  }
  return {};
}

std::expected<ExitGate, std::string> start_after_exit(const fs::path& program) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return std::unexpected(core::os_text(errno));
  const core::UniqueFd wait_end(gate[0]);
  core::UniqueFd keep_end(gate[1]);
  const int handed[] = {wait_end.get()};
  auto started = start_detached({"/bin/sh", "-c", kHelperScript, "melvra-installer", program.string()}, handed);
  if (!started) return std::unexpected(fmt::format("failed to start the installer's helper: {}", started.error()));
  return ExitGate(std::move(keep_end));
}

}  // namespace melvra::platform::installer
