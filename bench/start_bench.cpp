// Start of the headless driver: from the spawn to its ready line and to the
// answer of its first invoke, beside a minimal program linked with the same
// libraries that prints one line. Runs alternate between the two, each in a
// fresh temporary home, so that both see the same machine at the same time.
// Before timing, it checks that both load the same shared libraries: else
// the ratio would measure library loading, not the driver's own start.
//
// Usage: melvra_start_bench [--runs N] [--drive PATH] [--minimal PATH]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

// Starts two programs again and again and times how long each takes to print its lines. Every
// timed run builds a Home and then a Child in it, reads lines from the child's output, and ends
// with finish, which closes the input and collects the exit status. The durations go into Sample
// objects, one value per run, and are printed as quantiles. Trouble anywhere in this path is
// thrown as an exception, which main turns into a message and exit status 1, so no table appears
// after a failed run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Holds for one read_line call, not for a whole run.
constexpr auto kReadLimit = std::chrono::seconds(20);

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

class Home {
 public:
  Home() {
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "melvra-start-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // XDG_RUNTIME_DIR points here; the other XDG directories are only named in the environment,
    // not created.
    fs::create_directories(path_ / "run");
  }
  ~Home() {
    // With an error_code, a failed removal is not thrown out of the destructor, which would end
    // the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The environment of a test run: a fresh home, offline, no proxy, no log.
std::vector<std::string> environment(const fs::path& home) {
  // A map, so that the values set below replace inherited ones and each name occurs once in the
  // result.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Splits at the first equals sign only: "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string_view::npos) env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  // Environment names are case sensitive, so both spellings of the proxy names have to go.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY", "MELVRA_LOG", "USERPROFILE"}) {
    env.erase(name);
  }
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / ".config").string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  env["XDG_CACHE_HOME"] = (home / ".cache").string();
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  env["MELVRA_OFFLINE"] = std::string(1, '1');  // not a literal: g++ 12 warns wrongly on that assignment
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// One running program with pipes on its standard input and output; its error output is discarded.
// The object owns the process and the parent's two pipe ends.
class Child {
 public:
  Child(const std::string& program, const fs::path& home) {
    int in[2];
    int out[2];
    // Without O_CLOEXEC the child would inherit the write end of its own input and never see that
    // input end. The dup2 copies made below do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    auto env_texts = environment(home);
    // These pointers refer into env_texts, so they are taken only once it is complete, and it must
    // stay unchanged until the spawn returns.
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string argv0 = program;
    char* argv[] = {argv0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // main ignores SIGPIPE, and an ignored signal stays ignored across exec; this gives the child
    // the default action back.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // Read right before the spawn, so that preparing pipes and environment is not counted.
    started_ = Clock::now();
    // posix_spawn returns its error number. It is kept in rc so that the cleanup below runs on
    // success and failure alike.
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed by now. If out[1] stayed open here, read_line would never see
    // the end of the output.
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    // Reached without a wait when a run throws before finish. After finish the pid may already
    // belong to another process, so it must not be signalled.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Clock::time_point started() const { return started_; }

  // The next line, or "" at the end of the output.
  std::string read_line() {
    // Fixed once per call, so output that trickles in without a newline does not extend the wait.
    const auto deadline = Clock::now() + kReadLimit;
    for (;;) {
      // The buffer is searched first because one read may bring several lines; the rest serves
      // later calls.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("no line within the time limit");
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n == 0) return std::string();
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The line must go out in one write; a short count is treated as a failure. As main ignores
  // SIGPIPE, a child that has gone shows up here as an error.
  void write_line(std::string_view text) {
    const std::string line = std::string(text) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the child");
    }
  }

  // Ends the input and waits; returns the exit status.
  int finish() {
    ::close(in_);
    // Keeps the destructor from closing the same descriptor number again.
    in_ = -1;
    // Drains the output before waiting, since a child blocked on a full pipe would not exit.
    while (!read_line().empty()) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string buffer_;
  Clock::time_point started_;
};

// The shared libraries the loader maps for `program` at its start, by the
// loader's own trace (as ldd prints them), sorted.
std::vector<std::string> loaded_libraries(const std::string& program) {
  // With this variable set, the loader lists the libraries and exits without running the program.
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot trace " + program);
  std::vector<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string_view text(line);
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) continue;
    // Only the first word is kept: "libm.so.6 => /lib/libm.so.6 (0x7f...)" gives "libm.so.6". Load
    // addresses, which can differ between starts, stay out of the comparison.
    const auto end = text.find_first_of(" \t\n", begin);
    std::string name(text.substr(begin, end - begin));
    // The vdso is mapped by the kernel and is not a library file.
    if (!name.starts_with("linux-vdso")) names.push_back(std::move(name));
  }
  if (::pclose(pipe) != 0) throw std::runtime_error("the loader could not trace " + program);
  // Makes the comparison independent of load order, and set_difference requires sorted input.
  std::sort(names.begin(), names.end());
  return names;
}

// Throws, naming the differences, unless both load the same libraries.
std::size_t check_same_libraries(const std::string& drive, const std::string& minimal) {
  const auto ours = loaded_libraries(drive);
  const auto reference = loaded_libraries(minimal);
  if (ours == reference) return ours.size();
  std::vector<std::string> only_ours;
  std::vector<std::string> only_reference;
  std::set_difference(ours.begin(), ours.end(), reference.begin(), reference.end(), std::back_inserter(only_ours));
  std::set_difference(reference.begin(), reference.end(), ours.begin(), ours.end(),
                      std::back_inserter(only_reference));
  throw std::runtime_error(fmt::format("the minimal program does not load the driver's libraries: only the driver {}, "
                                       "only the minimal program {}",
                                       fmt::join(only_ours, " "), fmt::join(only_reference, " ")));
}

struct Sample {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  // Interpolates linearly between the two nearest sorted values. For 1, 2, 3, 4 and q = 0.25, the
  // position is 0.75, which gives 1 + (2 - 1) * 0.75 = 1.75. At least one value is required; main
  // ensures it by running at least once.
  double quantile(double q) const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    // At q = 1 low is already the last index, so high must not go past it.
    const auto high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
  }
};

// The order of the quantiles and the column widths must match the header line printed in main.
void print_row(std::string_view name, const Sample& sample) {
  fmt::print("{:<34} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f}\n", name, sample.quantile(0.5),
             sample.quantile(0.25), sample.quantile(0.75), sample.quantile(0.0), sample.quantile(1.0));
}

double run_minimal(const std::string& program) {
  // Declared before the child, so it is destroyed after it: the directory goes only when the
  // process has ended.
  Home home;
  Child child(program, home.path());
  const std::string line = child.read_line();
  // Taken before the line is checked and the child finished, so neither counts as start time.
  const double elapsed = ms_since(child.started(), Clock::now());
  if (line.find("\"ready\"") == std::string::npos) throw std::runtime_error("the minimal program printed: " + line);
  if (const int code = child.finish(); code != 0) throw std::runtime_error(fmt::format("minimal exit {}", code));
  return elapsed;
}

// Both times count from the spawn, so the second includes the first.
std::pair<double, double> run_drive(const std::string& program) {
  Home home;
  Child child(program, home.path());
  const std::string ready = child.read_line();
  const double to_ready = ms_since(child.started(), Clock::now());
  if (!ready.starts_with("{\"ready\"")) throw std::runtime_error("the driver began with: " + ready);
  child.write_line(R"({"id":1,"cmd":"get_app_version"})");
  const std::string answer = child.read_line();
  const double to_answer = ms_since(child.started(), Clock::now());
  // Compares the whole answer, version included: a driver that reports another version fails the
  // benchmark.
  if (answer != R"({"id":1,"ok":"2.3.7.3"})") throw std::runtime_error("the driver answered: " + answer);
  if (const int code = child.finish(); code != 0) throw std::runtime_error(fmt::format("driver exit {}", code));
  return {to_ready, to_answer};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::string drive = MELVRA_DRIVE_BINARY;
  std::string minimal = MELVRA_MINIMAL_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    // atoi gives 0 for text that is no number, which max raises to one run.
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--drive") drive = argv[i + 1];
    else if (flag == "--minimal") minimal = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Lets a write to an exited child fail with an error instead of ending the benchmark.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  Sample minimal_start;
  Sample drive_ready;
  Sample drive_answer;
  Sample answer_after_ready;
  try {
    const std::size_t libraries = check_same_libraries(drive, minimal);
    fmt::print("both load the same {} shared libraries\n", libraries);
    // One warm-up of each, not counted: the first start reads the files
    // from disk.
    run_minimal(minimal);
    run_drive(drive);
    for (int i = 0; i < runs; ++i) {
      // Alternating which goes first, so that neither always follows the
      // other's exit.
      if (i % 2 == 0) minimal_start.add(run_minimal(minimal));
      // The driver runs in every round; the minimal program runs before it in even rounds and
      // after it in odd ones, so both get the same number of samples.
      const auto [ready, answer] = run_drive(drive);
      drive_ready.add(ready);
      drive_answer.add(answer);
      // Subtracted within each run, because the median of the differences need not equal the
      // difference of the medians.
      answer_after_ready.add(answer - ready);
      if (i % 2 == 1) minimal_start.add(run_minimal(minimal));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "start benchmark failed: %s\n", error.what());
    return 1;
  }

  fmt::print("start, {} runs each, in ms from spawn\n", runs);
  fmt::print("{:<34} {:>8} {:>8} {:>8} {:>8} {:>8}\n", "", "median", "p25", "p75", "min", "max");
  print_row("minimal program, its line", minimal_start);
  print_row("melvra-drive, ready line", drive_ready);
  print_row("melvra-drive, first answer", drive_answer);
  print_row("  of which after the ready line", answer_after_ready);
  fmt::print("ready line / minimal program (medians): {:.1f}x\n",
             drive_ready.quantile(0.5) / minimal_start.quantile(0.5));
  return 0;
}
