// The real program beside a minimal WebKitGTK program (reference_webview.cpp:
// one window, one web view, a page that posts one message), both started as a
// user starts them and watched from outside, in one run:
//
//  - start: the time from exec to the main page's first command reaching the
//    command table (the program's debug line on stderr), and to the page's
//    message (the reference's line on stderr), read as they come; and when
//    each one's first web engine process started (/proc, clock ticks);
//  - idle memory: after that line and a quiet while, the private memory of the
//    whole process tree (Private_Clean + Private_Dirty from
//    /proc/<pid>/smaps_rollup of the program and every process below it), its
//    PSS, and the main process's anonymous memory.
//
// Rounds alternate which of the two goes first, so both see the machine as
// it is at the time; every start gets a fresh temporary home (no caches from
// an earlier start) and the same environment: offline, no accessibility
// bridge, and the web engine's settings the program makes at its start (HLS
// through GStreamer and, without a GPU, no GL in the UI process). A first
// round of each warms the file cache and is left out. Needs a display and a
// session bus (xvfb-run, dbus-run-session).
//
// Besides a readable table it prints "figure <name> <value>" lines for
// bench/run.sh. Settings: --program=PATH and --reference=PATH (default: beside
// this program), --starts=N (default 9), --memory-runs=N (default 5),
// --idle-seconds=S (default 10), --baseline=PATH (another build of the
// program, run in the same rounds and shown beside it: a change is judged
// against the build before it under the same load).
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

struct Program {
  std::string name;      // in the output
  fs::path path;
  std::string_view line;  // what it writes to stderr once the page spoke
};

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
  long long cpu_ticks = 0;  // user and system time of all its threads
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
    if (index == 14 || index == 15) out.cpu_ticks += std::atoll(field.c_str());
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

// "Name:   1234 kB" lines of smaps_rollup, in KiB, by name.
std::map<std::string, long long> rollup_kib(pid_t pid) {
  std::map<std::string, long long> out;
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || !line.ends_with(" kB")) continue;
    out[line.substr(0, colon)] = std::atoll(line.c_str() + colon + 1);
  }
  return out;
}

// The web engine's settings that the program makes for itself before its
// first thread (framework/gtk prepare_engine_environment), given to both.
bool machine_has_gpu() {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software != nullptr && *software != '\0' && std::string_view(software) != "0" &&
      std::string_view(software) != "false") {
    return false;
  }
  std::error_code error;
  for (fs::directory_iterator entry("/dev/dri", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with("renderD") || name.starts_with("card")) return true;
  }
  return false;
}

void engine_environment(bool gpu) {
  ::setenv("WEBKIT_GST_ENABLE_HLS_SUPPORT", "1", 0);
  if (gpu) return;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none", 0);
}

struct Start {
  pid_t pid = -1;
  int stderr_fd = -1;
  std::int64_t exec_ns = 0;
  std::string output;
  fs::path home;
};

std::optional<Start> launch(const Program& program, bool gpu) {
  Start start;
  char folder[] = "/tmp/melvra-app-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return std::nullopt;
  start.home = folder;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  start.exec_ns = monotonic_ns();
  start.pid = ::fork();
  if (start.pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    melvra::bench::use_child_home(start.home);
    engine_environment(gpu);
    ::setenv("MELVRA_LOG", "melvra=debug", 1);
    ::setenv("MELVRA_LOG_STYLE", "never", 1);
    ::execl(program.path.c_str(), program.path.c_str(), static_cast<char*>(nullptr));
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

std::optional<std::int64_t> wait_spoke(Start& start, const Program& program) {
  return read_until(start, 60'000, [&](const std::string& output) { return output.contains(program.line); });
}

void idle(Start& start, int seconds) {
  (void)read_until(start, seconds * 1000, [](const std::string&) { return false; });
}

// Ends the program as a stop signal does, then whatever is left of its
// group, and removes its home.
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
  // The group outlives its leader while a member does; its id is not reused
  // until then.
  ::kill(-start.pid, SIGKILL);
  if (!ended) ::waitpid(start.pid, &status, 0);
  ::close(start.stderr_fd);
  std::error_code ignored;
  fs::remove_all(start.home, ignored);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string spread(std::vector<double> values) {
  if (values.empty()) return "n=0";
  std::sort(values.begin(), values.end());
  return fmt::format("n={}, min {:.1f}, max {:.1f}", values.size(), values.front(), values.back());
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

// The processor time the program and every process below it have used so
// far, in milliseconds (clock-tick resolution): what a start costs whatever
// else the machine runs.
double tree_cpu_ms(pid_t pid) {
  long long ticks = 0;
  std::vector<pid_t> members{pid};
  for (const pid_t child : descendants(pid)) members.push_back(child);
  for (const pid_t member : members) {
    if (const auto stat = proc_stat(member)) ticks += stat->cpu_ticks;
  }
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
  std::vector<double> start_ms, engine_ms, cpu_ms;
  std::vector<double> tree_private_mib, tree_pss_mib, main_anonymous_mib, main_private_mib;
};

constexpr double kMiB = 1024;

// One start to the page's word; `memory` then idles and measures the tree.
bool one_round(const Program& program, bool gpu, bool counted, std::optional<int> memory_idle, Figures& figures) {
  auto start = launch(program, gpu);
  if (!start) return false;
  const auto spoke = wait_spoke(*start, program);
  if (!spoke) {
    finish(*start);
    std::fprintf(stderr, "%s: no first message; its stderr:\n%s\n", program.name.c_str(), start->output.c_str());
    return false;
  }
  if (!memory_idle) {
    const double cpu = tree_cpu_ms(start->pid);
    const auto engine = engine_started_ms(start->pid);
    finish(*start);
    if (counted) {
      figures.start_ms.push_back(static_cast<double>(*spoke - start->exec_ns) / 1e6);
      figures.cpu_ms.push_back(cpu);
      if (engine) figures.engine_ms.push_back(*engine);
    }
    return true;
  }
  idle(*start, *memory_idle);
  std::vector<pid_t> members{start->pid};
  for (const pid_t child : descendants(start->pid)) members.push_back(child);
  long long tree_private = 0, tree_pss = 0;
  std::string parts;
  for (const pid_t pid : members) {
    auto rollup = rollup_kib(pid);
    if (rollup.empty()) continue;
    const long long own_private = rollup["Private_Clean"] + rollup["Private_Dirty"];
    tree_private += own_private;
    tree_pss += rollup["Pss"];
    const auto stat = proc_stat(pid);
    parts += fmt::format(" {} {:.1f}", stat ? stat->name : "?", static_cast<double>(own_private) / kMiB);
  }
  auto main_rollup = rollup_kib(start->pid);
  finish(*start);
  figures.tree_private_mib.push_back(static_cast<double>(tree_private) / kMiB);
  figures.tree_pss_mib.push_back(static_cast<double>(tree_pss) / kMiB);
  figures.main_anonymous_mib.push_back(static_cast<double>(main_rollup["Anonymous"]) / kMiB);
  figures.main_private_mib.push_back(
      static_cast<double>(main_rollup["Private_Clean"] + main_rollup["Private_Dirty"]) / kMiB);
  fmt::print("{} idle: private MiB by process:{}\n", program.name, parts);
  return true;
}

void row(std::string_view what, const std::vector<double>& ours, const std::vector<double>& reference,
         std::string_view unit) {
  const double a = median(ours);
  const double b = median(reference);
  fmt::print("{:<44} {:>9.1f} {:<3} {:>9.1f} {:<3} {:>6.2f}x   (melvra {}; reference {})\n", what, a, unit, b, unit,
             b > 0 ? a / b : 0.0, spread(ours), spread(reference));
}

void figure(std::string_view name, const std::vector<double>& values) {
  if (!values.empty()) fmt::print("figure {} {:.1f}\n", name, median(values));
}

void ratio(std::string_view name, const std::vector<double>& ours, const std::vector<double>& reference) {
  if (!ours.empty() && !reference.empty() && median(reference) > 0) {
    fmt::print("figure {} {:.2f}\n", name, median(ours) / median(reference));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  Program ours{"melvra", here / "melvra", "first command from the main page: "};
  Program reference{"reference", here / "melvra_reference_webview", "first message from the page: "};
  int starts = 9;
  int memory_runs = 5;
  int idle_seconds = 10;
  std::optional<Program> baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--program=")) ours.path = std::string(arg.substr(10));
    if (arg.starts_with("--reference=")) reference.path = std::string(arg.substr(12));
    if (arg.starts_with("--starts=")) starts = std::max(0, std::atoi(argv[i] + 9));
    if (arg.starts_with("--memory-runs=")) memory_runs = std::max(0, std::atoi(argv[i] + 14));
    if (arg.starts_with("--idle-seconds=")) idle_seconds = std::max(0, std::atoi(argv[i] + 15));
    if (arg.starts_with("--baseline=")) baseline = Program{"baseline", std::string(arg.substr(11)), ours.line};
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool gpu = machine_has_gpu();

  Figures mine, theirs, before;
  // Round 0 warms the file cache for both and is not counted; odd rounds
  // start the reference first.
  for (int round = 0; round <= starts; ++round) {
    const bool reference_first = round % 2 == 1;
    const bool counted = round > 0;
    if (reference_first) one_round(reference, gpu, counted, std::nullopt, theirs);
    if (baseline && reference_first) one_round(*baseline, gpu, counted, std::nullopt, before);
    one_round(ours, gpu, counted, std::nullopt, mine);
    if (baseline && !reference_first) one_round(*baseline, gpu, counted, std::nullopt, before);
    if (!reference_first) one_round(reference, gpu, counted, std::nullopt, theirs);
  }
  for (int round = 0; round < memory_runs; ++round) {
    const bool reference_first = round % 2 == 1;
    if (reference_first) one_round(reference, gpu, true, idle_seconds, theirs);
    if (baseline && reference_first) one_round(*baseline, gpu, true, idle_seconds, before);
    one_round(ours, gpu, true, idle_seconds, mine);
    if (baseline && !reference_first) one_round(*baseline, gpu, true, idle_seconds, before);
    if (!reference_first) one_round(reference, gpu, true, idle_seconds, theirs);
  }

  fmt::print("\n{:<44} {:>13} {:>13} {:>7}\n", "medians", "melvra", "reference", "ratio");
  if (starts > 0) {
    row("start: exec to the page's first message", mine.start_ms, theirs.start_ms, "ms");
    row("start: the first web engine process began", mine.engine_ms, theirs.engine_ms, "ms");
    row("start: processor time of the tree until then", mine.cpu_ms, theirs.cpu_ms, "ms");
  }
  if (memory_runs > 0) {
    const std::string after = fmt::format("idle {} s: ", idle_seconds);
    row(after + "private memory of the tree", mine.tree_private_mib, theirs.tree_private_mib, "MiB");
    row(after + "PSS of the tree", mine.tree_pss_mib, theirs.tree_pss_mib, "MiB");
    row(after + "main process, anonymous", mine.main_anonymous_mib, theirs.main_anonymous_mib, "MiB");
    row(after + "main process, private", mine.main_private_mib, theirs.main_private_mib, "MiB");
  }
  if (baseline) {
    // The same rows with the baseline build in the reference's column.
    fmt::print("\n{:<44} {:>13} {:>13} {:>7}\n", "medians", "melvra", "baseline", "ratio");
    if (starts > 0) {
      row("start: exec to the page's first message", mine.start_ms, before.start_ms, "ms");
      row("start: processor time of the tree until then", mine.cpu_ms, before.cpu_ms, "ms");
    }
    if (memory_runs > 0) {
      row("idle: private memory of the tree", mine.tree_private_mib, before.tree_private_mib, "MiB");
      row("idle: main process, anonymous", mine.main_anonymous_mib, before.main_anonymous_mib, "MiB");
      row("idle: main process, private", mine.main_private_mib, before.main_private_mib, "MiB");
    }
  }
  fmt::print("\n");
  figure("start_ms", mine.start_ms);
  figure("reference_start_ms", theirs.start_ms);
  ratio("start_ratio", mine.start_ms, theirs.start_ms);
  figure("start_cpu_ms", mine.cpu_ms);
  figure("reference_start_cpu_ms", theirs.cpu_ms);
  figure("tree_private_mib", mine.tree_private_mib);
  figure("reference_tree_private_mib", theirs.tree_private_mib);
  ratio("tree_private_ratio", mine.tree_private_mib, theirs.tree_private_mib);
  figure("tree_pss_mib", mine.tree_pss_mib);
  figure("main_anonymous_mib", mine.main_anonymous_mib);
  figure("reference_main_anonymous_mib", theirs.main_anonymous_mib);
  ratio("main_anonymous_ratio", mine.main_anonymous_mib, theirs.main_anonymous_mib);

  const bool starts_missing = starts > 0 && (mine.start_ms.empty() || theirs.start_ms.empty());
  const bool memory_missing = memory_runs > 0 && (mine.tree_private_mib.empty() || theirs.tree_private_mib.empty());
  return starts_missing || memory_missing ? 1 : 0;
}
