#include "platform/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/thread.h"

extern char** environ;

namespace melvra::platform::installer {

namespace {

namespace fs = std::filesystem;

// $1: the program to start again, $2...: the installer's command (none when
// the program itself is the new version). The pipe on fd 3 reaches its end
// when the old program has ended. No path is ever part of this text.
constexpr const char* kHelperScript =
    "program=$1\n"
    "shift\n"
    "if [ \"$#\" -gt 0 ]; then \"$@\" 3<&- || exit; fi\n"
    "while read -r _ <&3; do :; done\n"
    "exec \"$program\" 3<&-\n";

constexpr std::size_t kReaperStack = 256 * 1024;

std::string os_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The first executable regular file called `name` in a folder of PATH.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // never the working folder
    const std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The installer's command by the file's kind; empty for a program that is
// started itself.
std::expected<std::vector<std::string>, std::string> command_for(const fs::path& installer) {
  const std::string extension = installer.extension().string();
  const auto elevated = [&](std::vector<std::string_view> tail) -> std::expected<std::vector<std::string>, std::string> {
    const auto pkexec = find_program("pkexec");
    if (!pkexec) return std::unexpected(std::string("pkexec is not on PATH"));
    const auto tool = find_program(tail.front());
    if (!tool) return std::unexpected(fmt::format("{} is not on PATH", tail.front()));
    std::vector<std::string> command{*pkexec, *tool};
    for (std::size_t i = 1; i < tail.size(); ++i) command.emplace_back(tail[i]);
    command.push_back(installer.string());
    return command;
  };
  if (extension == ".deb") return elevated({"apt-get", "install", "-y"});
  if (extension == ".rpm") {
    if (find_program("dnf")) return elevated({"dnf", "install", "-y"});
    return elevated({"rpm", "-U"});
  }
  if (extension == ".AppImage") {
    std::error_code error;
    fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add, error);
    if (error) return std::unexpected(error.message());
    return std::vector<std::string>{};
  }
  return std::unexpected(fmt::format("no way to install a \"{}\" file here", extension));
}

}  // namespace

ExitGate::~ExitGate() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ExitGate, std::string> launch(const fs::path& installer, const fs::path& program) {
  auto command = command_for(installer);
  if (!command) return std::unexpected(std::move(command.error()));
  // The new version of a program started by itself is what starts again.
  const std::string restarted = command->empty() ? installer.string() : program.string();

  std::vector<std::string> argv{"/bin/sh", "-c", kHelperScript, "melvra-installer", restarted};
  argv.insert(argv.end(), command->begin(), command->end());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, gate[0], 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own, so the helper outlives us and our terminal, with
  // no signal blocked and the ones this process ignores back to normal.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, args.front(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(gate[0]);
  if (failed != 0) {
    ::close(gate[1]);
    return std::unexpected(fmt::format("failed to start the installer's helper: {}", os_text(failed)));
  }
  // Reaped while this process lives; after that the helper belongs to init.
  if (auto reaper = core::start_thread(
          [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
          },
          kReaperStack)) {
    reaper->detach();
  }
  return ExitGate(gate[1]);
}

}  // namespace melvra::platform::installer
