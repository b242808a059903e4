/*
 * Starts other programs and inspects or signals processes through /proc and the system's process
 * calls. Programs that stay children go through one posix_spawn helper, with their output either
 * captured through pipes or sent to /dev/null; whoever holds such a pid must reap it, which the
 * two waiting functions do themselves. A detached program instead goes through two forks, and a
 * close-on-exec pipe carries the error number back if a step before or at the exec fails. Failures
 * come back as the system's error text or a short message.
 */
#include "platform/child_process.h"

#include "platform/process_memory.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fd.h"

extern char** environ;

namespace melvra::platform {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// The attributes every program gets: default dispositions for the signals
// the program may ignore or handle, and nothing blocked.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    // The object holds resources of the C library, so the destructor frees it and copying is
    // forbidden: a copy would be destroyed twice.
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigfillset(&defaults);
    // The system lets nobody change what these two signals do, so they are left out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    // Without these flags the two sets stored above would be ignored.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// Owns the list of descriptor steps that the new process carries out before its exec, in the order
// they were added.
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

// Callers add their own redirections first; the closing step goes last, since the pipe ends they
// copy from would otherwise be closed before use. With `search` a bare name is looked up on $PATH,
// without it argv[0] is taken as a path.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, FileActions& actions, bool search) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  // Nothing of ours but the standard streams reaches the program.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  // The pointers borrow the strings of `argv`, which outlive the call. The extra slot is for the
  // null that ends the list: two arguments need three.
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = search ? ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), attributes.get(), pointers.data(), environ)
                        : ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), pointers.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(system_text(rc));
  return pid;
}

// The limit is cut to whole seconds, so 2500 ms reads as "2 s".
std::string not_ended_text(const std::string& program, std::chrono::milliseconds limit) {
  return fmt::format("{} did not end within {} s and was stopped", program,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Real exit codes run from 0 to 255, so -1 stands for a program ended by a signal.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The state letter of a /proc/.../stat file; 0 when it cannot be read (the
// process or thread is gone).
char state_in(const std::filesystem::path& stat_path) {
  std::ifstream file(stat_path);
  std::string line;
  if (!std::getline(file, line)) return 0;
  // The last parenthesis counts, because the name may hold some itself. In "7 (a)b) S 1" it is at
  // index 6 and the letter at 8; the first one, at 4, would give a parenthesis as the state.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// The state letter of a process's first thread.
char process_state(pid_t pid) { return state_in(fmt::format("/proc/{}/stat", pid)); }

// Empty when the process is gone, which running_processes takes as its sign to leave it out.
std::string short_name(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(file, name);
  return name;
}

// What the detached program's process does between its fork and its exec.
// Only async-signal-safe calls: the fork copied one thread of many, and any
// lock another thread held stays held here.
struct DetachedStart {
  // The pointers and the `moved` slots belong to start_detached and are prepared before the fork,
  // because allocating memory here could wait forever on a copied lock.
  const char* program;
  char* const* argv;
  std::span<const int> pass;
  int* moved;  // one slot for each passed descriptor
  int null_fd;
  int report_fd;  // close-on-exec: it reaches its end when the exec succeeded

  // errno is saved before the write can change it. _exit skips exit handlers and the flushing of
  // stream buffers, both copied from the parent.
  [[noreturn]] void fail() const {
    const int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
  }

  [[noreturn]] void run() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An exec resets handled signals but keeps ignored ones ignored, so the defaults are set
    // explicitly.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
      if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &default_action, nullptr);  // some are refused
    }
    // Everything handed over first goes above the numbers it will take, so
    // that placing one never overwrites another.
    const int first_free = 3 + static_cast<int>(pass.size());
    // The report pipe may itself sit on a number about to be taken. Its copy replaces report_fd,
    // so a later fail() still reaches the parent, and stays close-on-exec so that success is seen.
    const int report_copy = ::fcntl(report_fd, F_DUPFD_CLOEXEC, first_free);
    if (report_copy < 0) fail();
    report_fd = report_copy;
    const int null_copy = ::fcntl(null_fd, F_DUPFD, first_free);
    if (null_copy < 0) fail();
    for (std::size_t i = 0; i < pass.size(); ++i) {
      moved[i] = ::fcntl(pass[i], F_DUPFD, first_free);
      if (moved[i] < 0) fail();
    }
    // dup2 leaves close-on-exec off on its target, so the standard streams survive the exec.
    for (int target = 0; target < 3; ++target) {
      if (::dup2(null_copy, target) < 0) fail();
    }
    // With `pass` = {4, 3}, first_free is 5 and both copies sit at 5 or above; the file from 4
    // lands on 3 and the file from 3 on 4. A direct dup2(4, 3) would have lost the second one.
    for (std::size_t i = 0; i < pass.size(); ++i) {
      if (::dup2(moved[i], 3 + static_cast<int>(i)) < 0) fail();
    }
    // Whatever else is open, ours or a library's, closes at the exec; the
    // report pipe stays open until then.
    if (::syscall(SYS_close_range, first_free, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Where close_range is refused, each number is marked in turn, up to 1023 if the system
      // names no limit.
      const long limit = ::sysconf(_SC_OPEN_MAX);
      for (int fd = first_free; fd < (limit > 0 ? limit : 1024); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(program, argv, environ);
    // Reached only when the exec failed, as a successful one does not return.
    fail();
  }
};

}  // namespace

// Gives the first match in $PATH order. A name with a slash is already a path and yields nothing.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    // With "/usr/bin:/bin" the first round takes "/usr/bin" and leaves "/bin"; the second finds no
    // colon, takes the rest and empties the list.
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // never the working folder
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat info {};
    // The file type is checked as well, because a folder can also pass the X_OK test.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Returns once the exec has succeeded or a step has failed. The program finds the descriptors of
// `pass` at 3, 4 and so on in their order; no pid is handed back.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, std::span<const int> pass) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("no program given"));
  // All that the two forks need is made before them.
  std::string program = argv.front();
  // execve does no $PATH search, so a bare name is resolved here, before the forks.
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program);
    if (!found) return std::unexpected(system_text(ENOENT));
    program = found->string();
  }
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  std::vector<int> moved(pass.size(), -1);
  const core::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(system_text(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  const core::UniqueFd report_read(report[0]);
  core::UniqueFd report_write(report[1]);
  DetachedStart start{program.c_str(), pointers.data(), pass, moved.data(), null_fd.get(), report_write.get()};

  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(system_text(errno));
  if (middle == 0) {
    // The intermediate process: a new session, one more fork, and gone, so
    // that the program is init's child and can never take a terminal. That
    // fork runs no fork handlers: they belong to the threads left behind.
    if (::setsid() < 0) start.fail();
    const pid_t child = ::_Fork();
    if (child < 0) start.fail();
    if (child > 0) ::_exit(0);
    start.run();
  }
  // While this process kept its own write end open, the read below would never see the end of the
  // pipe.
  report_write.reset();
  int status = 0;
  // Reaps the intermediate process so that no zombie stays. Its status is not looked at, since
  // failures arrive through the pipe.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // A whole int is the errno of the failed step; zero bytes mean the exec closed the pipe and the
  // program runs; a partial number is reported as EIO.
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(system_text(error));
  if (got != 0) return std::unexpected(system_text(got < 0 ? errno : EIO));
  return {};
}

// A non-zero exit code is still a result, not an error. Without a limit the wait is open-ended.
std::expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv,
                                                      std::optional<std::chrono::milliseconds> limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  core::UniqueFd out_read(out_pipe[0]);
  core::UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  core::UniqueFd err_read(err_pipe[0]);
  core::UniqueFd err_write(err_pipe[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  auto started = spawn(argv, actions, true);
  if (!started) return std::unexpected(std::move(started.error()));
  const pid_t pid = *started;
  // The parent's copies must go, or the reads would never reach the end of the output.
  out_write.reset();
  err_write.reset();

  ProgramOutput output;
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  bool timed_out = false;
  // Both pipes are watched together: reading one to its end first could stall a program that has
  // filled the other.
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  // A descriptor of -1 marks a finished pipe, and poll skips negative ones.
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
      // A closed pipe may be reported as a hang-up without data, so any event leads to a read, and
      // its 0 ends that pipe.
      if (got > 0) sinks[i]->append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) fds[i].fd = -1;
    }
  }
  // Killed before the wait, which would otherwise last as long as the program does.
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

// The caller gets a running child and has to reap it, for instance by polling child_ended.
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
    // Asked before the deadline is checked, so a program that has ended gives its exit code even
    // when the limit has just passed, and a limit of zero still gets one look.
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

// A true result may have reaped the child, after which its pid can be given to another process and
// must not be signalled.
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
  const auto running = [](char state) { return state != 0 && state != 'Z' && state != 'X'; };
  const char state = process_state(pid);
  if (state != 'Z') return running(state);
  // The first thread shows as a zombie once it has ended itself, while the
  // process's other threads may still run, or still be ending and holding
  // its files and sockets (a listening port among them).
  std::error_code error;
  // If the task folder cannot be listed, the loop does not run and the process counts as ended.
  for (std::filesystem::directory_iterator task(fmt::format("/proc/{}/task", pid), error), end; !error && task != end;
       task.increment(error)) {
    if (running(state_in(task->path() / "stat"))) return true;
  }
  return false;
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
    // The file name is preferred because the kernel cuts the short name to 15 characters; that one
    // serves where the link cannot be read.
    if (process.executable) process.name = process.executable->filename().string();
    else process.name = short_name(link.pid);
    if (process.name.empty()) continue;  // ended meanwhile
    out.push_back(std::move(process));
  }
  return out;
}

// Zero and negative numbers make kill address whole process groups, so they are refused.
bool send_signal(pid_t pid, int signo) { return pid > 0 && ::kill(pid, signo) == 0; }

}  // namespace melvra::platform
