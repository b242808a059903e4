// How fast the shipped front end comes up, and what serving it compressed
// costs, in one run:
//
//  - start: a fresh process (this program with --child, in its own temporary
//    home) assembles the app as the program does, opens the main window on the
//    GTK back end with the packed front end, and reports on stdout the
//    monotonic times at which the main page was served, its entry module was
//    served, and the module's first call reached the command table. The
//    parent measures each from just before it started the process.
//  - assets: every file of the packed front end served through the provider
//    (one Brotli decode per request, as the program does) beside a copy of
//    the same, already decoded bytes from memory.
//
// Needs a display (run it under xvfb-run with dbus-run-session). Prints one
// table. Settings: --starts=N (default 10), --rounds=N (asset requests per
// file, default 50).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/assets/provider.h"
#include "framework/assets/resolver.h"
#include "framework/gtk/gtk_backend.h"
#include "assembly/assembly.h"
#include "assembly/commands.h"
#include "assembly/process.h"
#include "melvra_web_assets.h"
#include "child_home.h"

namespace {

namespace fs = std::filesystem;
using namespace melvra;

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr std::string_view kEntryModule = "/assets/main.js";

// ---- the child: one start of the app, reporting its marks ----

int child() {
  auto environment = assembly::prepare_environment();
  auto startup = core::Runtime::create({.workers = 2, .stack_size = 2 * 1024 * 1024});
  if (!startup) {
    std::fprintf(stderr, "runtime: %s\n", startup.error().c_str());
    return 2;
  }
  assembly::Assembled assembled = assembly::assemble(**startup, std::move(environment), {"melvra"});
  auto table = std::make_shared<fw::assets::EmbeddedAssets>(asset_tables::melvra_web_assets());
  fw::gtk::Options options;
  options.assets = [table](std::string_view path) -> std::optional<fw::gtk::AppAsset> {
    auto resolved = fw::assets::resolve(*table, path);
    if (!resolved) return std::nullopt;
    if (resolved->path == "/index.html") std::printf("page %lld\n", static_cast<long long>(monotonic_ns()));
    if (resolved->path == kEntryModule) std::printf("module %lld\n", static_cast<long long>(monotonic_ns()));
    std::fflush(stdout);
    return fw::gtk::AppAsset{std::move(resolved->bytes), std::string(resolved->content_type)};
  };
  if (const char* args = std::getenv(assembly::kBrowserArgsVariable); args != nullptr) options.browser_args = args;
  auto backend = fw::gtk::GtkBackend::create(std::move(options));
  if (!backend) {
    std::fprintf(stderr, "window engine: %s\n", backend.error().c_str());
    return 2;
  }
  auto seen = std::make_shared<std::atomic<bool>>(false);
  assembled.builder.invoke_handler([seen](const fw::AppHandle& app, fw::Invoke invoke) {
    if (invoke.window == "main" && !seen->exchange(true)) {
      std::printf("call %lld %s\n", static_cast<long long>(monotonic_ns()), invoke.command.c_str());
      std::fflush(stdout);
      app.exit(0);
    }
    return assembly::invoke_handler(app, std::move(invoke));
  });
  fw::App app = assembly::build_app(std::move(assembled), *backend);
  const int code = app.run();
  std::fflush(stdout);
  // As the headless driver does: the process ends here, without tearing
  // down what the app left running.
  std::_Exit(code);
}

// ---- the parent ----

struct Marks {
  std::optional<double> page_ms, module_ms, call_ms;
};

std::optional<Marks> one_start(const fs::path& self) {
  char folder[] = "/tmp/melvra-start-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return std::nullopt;
  const fs::path home = folder;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const std::int64_t started = monotonic_ns();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    melvra::bench::use_child_home(home);
    ::execl(self.c_str(), self.c_str(), "--child", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);

  Marks marks;
  const auto since = [&](long long at) { return static_cast<double>(at - started) / 1e6; };
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    long long value = 0;
    if (std::sscanf(line.c_str(), "page %lld", &value) == 1 && !marks.page_ms) marks.page_ms = since(value);
    if (std::sscanf(line.c_str(), "module %lld", &value) == 1 && !marks.module_ms) marks.module_ms = since(value);
    if (std::sscanf(line.c_str(), "call %lld", &value) == 1 && !marks.call_ms) marks.call_ms = since(value);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a start ended with status %d\n", status);
  }
  return marks;
}

struct Summary {
  std::size_t count = 0;
  double median = 0, min = 0, max = 0;
};

Summary summarise(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = values.size();
  s.median = values[values.size() / 2];
  s.min = values.front();
  s.max = values.back();
  return s;
}

template <typename F>
double median_us(int rounds, F&& f) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int parent(int starts, int rounds) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<double> page, module, call;
  for (int i = 0; i < starts; ++i) {
    const auto marks = one_start(self);
    if (!marks) continue;
    if (marks->page_ms) page.push_back(*marks->page_ms);
    if (marks->module_ms) module.push_back(*marks->module_ms);
    if (marks->call_ms) call.push_back(*marks->call_ms);
  }

  fmt::print("{:<58} {:>9} {:>9} {:>12} {:>12} {:>7}\n", "what", "size", "brotli", "median", "reference", "ratio");
  const auto start_row = [&](std::string_view what, const std::vector<double>& values) {
    const Summary s = summarise(values);
    fmt::print("{:<58} {:>9} {:>9} {:>9.1f} ms {:>12} {:>7}   (n={}, min {:.1f}, max {:.1f} ms)\n", what, "", "",
               s.median, "", "", s.count, s.min, s.max);
  };
  start_row("start: main page served", page);
  start_row("start: entry module served", module);
  start_row("start: first call from the main page's module", call);

  // Each file as the provider serves it beside the same bytes from memory.
  const fw::assets::Table& table = asset_tables::melvra_web_assets();
  const fw::assets::EmbeddedAssets provider(table);
  std::size_t total_raw = 0, total_packed = 0;
  double total_brotli = 0, total_memory = 0;
  for (const auto& entry : table.entries) {
    const auto decoded = provider.get(entry.path);
    if (!decoded) {
      fmt::print("{:<58} does not decode\n", entry.path);
      continue;
    }
    const std::map<std::string_view, fw::Bytes> memory{{entry.path, *decoded}};
    std::size_t sink = 0;
    const double brotli = median_us(rounds, [&] {
      auto bytes = provider.get(entry.path);
      sink += bytes ? bytes->size() : 0;
    });
    const double copy = median_us(rounds, [&] {
      const auto found = memory.find(entry.path);
      fw::Bytes bytes = found->second;
      sink += bytes.size();
    });
    if (sink == 0 && !decoded->empty()) std::fprintf(stderr, "nothing served\n");
    total_raw += decoded->size();
    total_packed += entry.data.size();
    total_brotli += brotli;
    total_memory += copy;
    fmt::print("{:<58} {:>9} {:>9} {:>9.1f} us {:>9.2f} us {:>6.1f}x\n", fmt::format("asset: {}", entry.path),
               decoded->size(), entry.data.size(), brotli, copy, copy > 0 ? brotli / copy : 0.0);
  }
  fmt::print("{:<58} {:>9} {:>9} {:>9.1f} us {:>9.2f} us {:>6.1f}x\n", "assets: all files, one request each", total_raw,
             total_packed, total_brotli, total_memory, total_memory > 0 ? total_brotli / total_memory : 0.0);
  return call.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 10;
  int rounds = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--child") return child();
    if (arg.starts_with("--starts=")) starts = std::max(1, std::atoi(argv[i] + 9));
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  return parent(starts, rounds);
}
