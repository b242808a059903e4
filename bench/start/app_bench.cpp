// The real program, started as a user starts it, watched from outside:
//
//  - start: the time from exec of `melvra` to the main page's first command
//    reaching the command table (its debug line on stderr, read as it comes),
//    and when the web engine's first process started (its start time in
//    /proc, in clock ticks);
//  - idle memory: after the first command and a quiet while, the PSS of the
//    whole process tree (the program and every process below it) from
//    /proc/<pid>/smaps_rollup, and the program's own anonymous memory.
//
// Every start of a run shares one temporary home and runtime folder, as a
// returning user's starts do: the first start, which fills the caches there
// (the GL shader cache among them), is left out of the figures. MELVRA_OFFLINE=1.
// Needs a display and a session bus (xvfb-run, dbus-run-session). Settings:
// --program=PATH (default: `melvra` beside this program), --starts=N
// (default 7, one more start first warms the file cache), --memory-runs=N
// (default 3), --idle-seconds=S (default 10).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_home.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFirstCallLine = "first command from the main page: ";

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcStat {
  pid_t parent = 0;
  long long start_ticks = 0;
  std::string name;
};

// The parent and start time of a process from /proc/<pid>/stat (the name is
// in parentheses and may itself hold spaces and parentheses).
std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat out;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields from the state on: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime.
  for (int index = 3; fields >> field; ++index) {
    if (index == 4) out.parent = static_cast<pid_t>(std::atoll(field.c_str()));
    if (index == 22) {
      out.start_ticks = std::atoll(field.c_str());
      return out;
    }
  }
  return std::nullopt;
}

// Every process below `root`, found through the parents of all processes.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoll(name.c_str()));
    if (const auto stat = proc_stat(pid)) parent_of[pid] = stat->parent;
  }
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t at = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, parent] : parent_of) {
      if (parent == at) {
        out.push_back(pid);
        frontier.push_back(pid);
      }
    }
  }
  return out;
}

// A "Name:   1234 kB" line of smaps_rollup, in KiB.
std::optional<long long> rollup_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return std::nullopt;
}

struct Start {
  pid_t pid = -1;
  int stderr_fd = -1;
  std::int64_t exec_ns = 0;
  std::string output;
};

std::optional<Start> launch(const fs::path& program, const fs::path& home) {
  Start start;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  start.exec_ns = monotonic_ns();
  start.pid = ::fork();
  if (start.pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    melvra::bench::use_child_home(home);
    ::setenv("MELVRA_LOG", "melvra=debug", 1);
    ::setenv("MELVRA_LOG_STYLE", "never", 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  if (start.pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  start.stderr_fd = fds[0];
  return start;
}

// Reads the program's stderr for up to `limit_ms`, or until `stop` holds for
// what has arrived; gives the arrival time of the read that made it hold.
// Reading on keeps the program from blocking on a full pipe.
template <typename Stop>
std::optional<std::int64_t> read_until(Start& start, int limit_ms, Stop stop) {
  const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(limit_ms) * 1'000'000;
  for (std::int64_t now = monotonic_ns(); now < deadline; now = monotonic_ns()) {
    pollfd wait{start.stderr_fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>((deadline - now) / 1'000'000) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(start.stderr_fd, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    const std::int64_t arrived = monotonic_ns();
    start.output.append(buffer, static_cast<std::size_t>(got));
    if (stop(start.output)) return arrived;
  }
  return std::nullopt;
}

std::optional<std::int64_t> wait_first_call(Start& start, int limit_ms) {
  return read_until(start, limit_ms, [](const std::string& output) { return output.contains(kFirstCallLine); });
}

void idle(Start& start, int seconds) {
  (void)read_until(start, seconds * 1000, [](const std::string&) { return false; });
}

// Ends the program as a stop signal does, then whatever is left of its group.
void finish(Start& start) {
  ::kill(start.pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 500 && !ended; ++waited) {
    ended = ::waitpid(start.pid, &status, WNOHANG) == start.pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pollfd ready{start.stderr_fd, POLLIN, 0};
    char buffer[4096];
    if (::poll(&ready, 1, 0) > 0) (void)::read(start.stderr_fd, buffer, sizeof buffer);
  }
  if (!ended) {
    ::kill(-start.pid, SIGKILL);
    ::waitpid(start.pid, &status, 0);
  }
  ::close(start.stderr_fd);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string spread(std::vector<double> values) {
  if (values.empty()) return "n=0";
  std::sort(values.begin(), values.end());
  return fmt::format("n={}, min {:.0f}, max {:.0f}", values.size(), values.front(), values.back());
}

// The first process below the program whose name starts with "WebKit", in
// milliseconds after the program's own start (clock-tick resolution).
std::optional<double> engine_started_ms(pid_t pid) {
  const auto own = proc_stat(pid);
  if (!own) return std::nullopt;
  std::optional<long long> first;
  for (const pid_t child : descendants(pid)) {
    const auto stat = proc_stat(child);
    if (!stat || !stat->name.starts_with("WebKit")) continue;
    if (!first || stat->start_ticks < *first) first = stat->start_ticks;
  }
  if (!first) return std::nullopt;
  return static_cast<double>(*first - own->start_ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int run_starts(const fs::path& program, const fs::path& home, int starts) {
  std::vector<double> calls, engine;
  for (int i = 0; i <= starts; ++i) {
    auto start = launch(program, home);
    if (!start) continue;
    const auto called = wait_first_call(*start, 30'000);
    const auto engine_ms = called ? engine_started_ms(start->pid) : std::nullopt;
    finish(*start);
    if (!called) {
      std::fprintf(stderr, "a start gave no first command; its stderr:\n%s\n", start->output.c_str());
      continue;
    }
    if (i == 0) continue;  // warms the file cache
    calls.push_back(static_cast<double>(*called - start->exec_ns) / 1e6);
    if (engine_ms) engine.push_back(*engine_ms);
  }
  if (starts == 0) return 0;
  fmt::print("melvra start: exec to the main page's first command, median {:.1f} ms ({})\n", median(calls),
             spread(calls));
  fmt::print("melvra start: the web engine's first process started, median {:.0f} ms after exec ({})\n",
             median(engine), spread(engine));
  return calls.empty() ? 1 : 0;
}

int run_memory(const fs::path& program, const fs::path& home, int runs, int idle_seconds) {
  std::vector<double> tree, main_anonymous, main_pss;
  for (int i = 0; i < runs; ++i) {
    auto start = launch(program, home);
    if (!start) continue;
    if (!wait_first_call(*start, 30'000)) {
      std::fprintf(stderr, "a start gave no first command; its stderr:\n%s\n", start->output.c_str());
      finish(*start);
      continue;
    }
    idle(*start, idle_seconds);
    std::vector<pid_t> members{start->pid};
    for (const pid_t child : descendants(start->pid)) members.push_back(child);
    long long total = 0;
    std::string parts;
    for (const pid_t pid : members) {
      const auto pss = rollup_kib(pid, "Pss");
      if (!pss) continue;
      total += *pss;
      const auto stat = proc_stat(pid);
      parts += fmt::format(" {} {:.1f}", stat ? stat->name : "?", static_cast<double>(*pss) / 1024);
    }
    const auto anonymous = rollup_kib(start->pid, "Anonymous");
    const auto own = rollup_kib(start->pid, "Pss");
    finish(*start);
    tree.push_back(static_cast<double>(total) / 1024);
    if (anonymous) main_anonymous.push_back(static_cast<double>(*anonymous) / 1024);
    if (own) main_pss.push_back(static_cast<double>(*own) / 1024);
    fmt::print("melvra idle run {}: PSS MiB by process:{}\n", i + 1, parts);
  }
  fmt::print("melvra idle after {} s: PSS of the process tree, median {:.1f} MiB ({})\n", idle_seconds, median(tree),
             spread(tree));
  fmt::print("melvra idle after {} s: the program's own anonymous memory, median {:.1f} MiB (PSS {:.1f} MiB)\n",
             idle_seconds, median(main_anonymous), median(main_pss));
  return tree.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "melvra";
  int starts = 7;
  int memory_runs = 3;
  int idle_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--program=")) program = std::string(arg.substr(10));
    if (arg.starts_with("--starts=")) starts = std::max(0, std::atoi(argv[i] + 9));
    if (arg.starts_with("--memory-runs=")) memory_runs = std::max(0, std::atoi(argv[i] + 14));
    if (arg.starts_with("--idle-seconds=")) idle_seconds = std::max(0, std::atoi(argv[i] + 15));
  }
  ::signal(SIGPIPE, SIG_IGN);
  char folder[] = "/tmp/melvra-app-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  int failed = 0;
  failed |= run_starts(program, folder, starts);  // with the warm-up start, even for none
  if (memory_runs > 0) failed |= run_memory(program, folder, memory_runs, idle_seconds);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return failed;
}
