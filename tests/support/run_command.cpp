/*
 * Starts a program with its output on a pipe, collects that output until end of file or the
 * deadline, then reaps the process and returns its raw wait status. Failures before the start are
 * not thrown: they come back with status -1 and, except for an empty command, the reason in
 * `output`. `describe` turns either kind of result into one message.
 */
#include "support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "support/spawn.h"

extern char** environ;

namespace melvra::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool CommandResult::succeeded() const {
  // `WEXITSTATUS` means something only after `WIFEXITED`: a process killed by signal 9 has wait
  // status 9, whose exit code bits read 0.
  return !timed_out && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CommandResult::describe(const std::vector<std::string>& argv) const {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  std::string how;
  // The order matters: a program killed at the deadline also counts as ended by signal 9, so the
  // timeout has to be tested first.
  if (status < 0) how = "could not be started";
  else if (timed_out) how = "did not end in time and was killed";
  else if (WIFEXITED(status)) how = fmt::format("exited with {}", WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) how = fmt::format("ended by signal {}", WTERMSIG(status));
  else how = fmt::format("ended with wait status {}", status);
  return fmt::format("`{}` {}:\n{}", line, how, output);
}

std::optional<std::string> find_program(const std::string& name) {
  // A name with a slash is taken as a path and never searched for, as a shell does.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::string folders;
  if (const char* path = std::getenv("PATH")) folders = path;
  // With PATH unset the list starts with a colon. The empty entry this makes is skipped below, as
  // is one inside PATH, so the current folder is never searched by that route.
  folders += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::string_view rest = folders;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::map<std::string, std::optional<std::string>>& env) {
  CommandResult result;
  if (argv.empty()) return result;
  const auto program = find_program(argv[0]);
  if (!program) {
    result.output = fmt::format("{} is not installed (not in PATH, /usr/sbin or /sbin)", argv[0]);
    return result;
  }

  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Splits at the first `=` only, so `A=b=c` keeps the value `b=c`.
    if (eq != std::string_view::npos) merged[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : env) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  // All strings are in place before any pointer is taken; a vector that grew afterwards would move
  // them and leave `envp` dangling.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_texts = argv;
  argv_texts[0] = *program;
  std::vector<char*> args;
  for (auto& text : argv_texts) args.push_back(text.data());
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of other children, where a stray write end would hold back
  // end of file. The copies made by `dup2` lose the flag, so this child keeps its output. The
  // parent's own write end is closed after the spawn for the same reason.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.output = fmt::format("pipe failed: {}", std::strerror(errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = spawn_with_default_signals(&pid, program->c_str(), &actions, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    result.output = fmt::format("cannot start {}: {}", *program, std::strerror(rc));
    return result;
  }

  const auto deadline = Clock::now() + timeout;
  char buffer[8192];
  pollfd pending{fds[0], POLLIN, 0};
  for (;;) {
    // Rounds down to whole milliseconds, so a zero or negative timeout kills the program on the
    // first pass.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Waits in slices of at most 200 ms, which also keeps the cast to `int` in range: 1500 ms left
    // waits 200, 50 left waits 50.
    const int ready = ::poll(&pending, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file needs every holder of the write end to be gone, including any grandchild that
    // inherited it.
    if (n <= 0) break;  // every writer is gone
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child on the timeout path too, so no zombie stays behind; there the status normally
  // shows signal 9.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  return result;
}

}  // namespace melvra::test
