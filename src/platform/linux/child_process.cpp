#include "platform/child_process.h"

#include "platform/process_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace melvra::platform {

namespace {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string system_text(int error) { return std::system_category().message(error); }

// The attributes every program gets: default dispositions for the signals
// the program may ignore or handle, and nothing blocked.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, FileActions& actions, bool search) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  // Nothing of ours but the standard streams reaches the program.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = search ? ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), attributes.get(), pointers.data(), environ)
                        : ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), pointers.data(), environ);
  if (rc != 0) return std::unexpected(system_text(rc));
  return pid;
}

std::string not_ended_text(const std::string& program, std::chrono::milliseconds limit) {
  return fmt::format("{} did not end within {} s and was stopped", program,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The process state letter from /proc/<pid>/stat, or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(file, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

std::string short_name(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(file, name);
  return name;
}

}  // namespace

std::expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv,
                                                      std::optional<std::chrono::milliseconds> limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  Descriptor out_read(out_pipe[0]);
  Descriptor out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  Descriptor err_read(err_pipe[0]);
  Descriptor err_write(err_pipe[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  auto started = spawn(argv, actions, true);
  if (!started) return std::unexpected(std::move(started.error()));
  const pid_t pid = *started;
  out_write.reset();
  err_write.reset();

  ProgramOutput output;
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  bool timed_out = false;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) sinks[i]->append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) fds[i].fd = -1;
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return std::unexpected(not_ended_text(argv[0], *limit));
  }
  output.exit_code = exit_code_of(status);
  return output;
}

std::expected<pid_t, std::string> start_program(const std::vector<std::string>& argv) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  return spawn(argv, actions, false);
}

std::expected<int, std::string> run_program_quietly(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds limit) {
  auto started = start_program(argv);
  if (!started) return std::unexpected(std::move(started.error()));
  const pid_t pid = *started;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return exit_code_of(status);
    if (reaped < 0 && errno != EINTR) return std::unexpected(system_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(not_ended_text(argv[0], limit));
}

bool child_ended(pid_t pid) {
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  // 0: still running. Anything else: reaped now, or not a child of ours.
  return reaped != 0;
}

bool process_alive(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  std::error_code error;
  auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (error) return std::nullopt;
  return path;
}

std::vector<RunningProcess> running_processes() {
  std::vector<RunningProcess> out;
  for (const auto& link : process_links()) {
    RunningProcess process{link.pid, {}, process_executable(link.pid)};
    if (process.executable) process.name = process.executable->filename().string();
    else process.name = short_name(link.pid);
    if (process.name.empty()) continue;  // ended meanwhile
    out.push_back(std::move(process));
  }
  return out;
}

bool send_signal(pid_t pid, int signo) { return pid > 0 && ::kill(pid, signo) == 0; }

}  // namespace melvra::platform
