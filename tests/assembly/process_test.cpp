#include "assembly/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/drive.h"
#include "support/eventually.h"
#include "support/run_command.h"
#include "support/temp_home.h"

namespace melvra::assembly {
namespace {

TEST(ProcessStart, FirstBrowserArgumentsInOrder) {
  EXPECT_EQ(first_browser_args(),
            "--app-name=Melvra --app-user-model-id=" MELVRA_APP_IDENTIFIER " "
            "--disable-features=HardwareMediaKeyHandling,MediaSessionService,GlobalMediaControls,"
            "CalculateNativeWinOcclusion,AudioServiceOutOfProcess,AudioServiceSandbox "
            "--autoplay-policy=no-user-gesture-required --disable-extensions "
            "--disable-component-extensions-with-background-pages --disable-dev-shm-usage --disable-logging "
            "--use-fake-ui-for-media-stream --enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist");
  set_browser_args_env("--one --two");
  EXPECT_STREQ(std::getenv(kBrowserArgsVariable), "--one --two");
}

TEST(ProcessStart, TheSoundLabelJoinsTheUsersOwnSoundProperties) {
  test::TempHome home;
  ::setenv(platform::kSoundPropertiesVariable, "media.role=music application.name=Mine", 1);
  prepare_environment();
  const std::string merged = std::getenv(platform::kSoundPropertiesVariable);
  ::unsetenv(platform::kSoundPropertiesVariable);
  for (const std::string entry : {"application.name = \"Melvra\"", "application.icon_name = \"" MELVRA_APP_IDENTIFIER "\"",
                                  "application.id = \"" MELVRA_APP_IDENTIFIER "\"", "media.role = \"music\""}) {
    EXPECT_NE(merged.find(entry), std::string::npos) << entry << " in " << merged;
  }
  EXPECT_EQ(merged.find("Mine"), std::string::npos) << merged;
}

struct StopCase {
  int signo;
  const char* log_filter;
  bool expect_log_line;
};

TEST(ProcessStart, RunsUntilAskedToStopAndExitsZero) {
  const StopCase cases[] = {
      {SIGTERM, "melvra=info", true},
      {SIGINT, "melvra=info", true},
      {SIGTERM, "melvra_lib=info", false},  // forced off: nothing from the shell either
      {SIGTERM, "", false},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    test::ChildProcess child(MELVRA_BINARY, {}, {{"MELVRA_LOG", c.log_filter}, {"MELVRA_LOG_STYLE", "never"}});
    ASSERT_TRUE(child.wait_until_catching(c.signo)) << "the program never became ready";
    child.send(c.signo);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const bool logged = child.stderr_text().find("melvra] [sys] / stopping on signal") != std::string::npos;
    EXPECT_EQ(logged, c.expect_log_line) << c.log_filter << ": " << child.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "crash.log"));
  }
}

// Whether a process whose parent is `parent` runs under the name `name`.
bool has_child_named(pid_t parent, std::string_view name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int child_parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &child_parent) != 1 || child_parent != parent) continue;
    if (stat.compare(open + 1, close - open - 1, name) == 0) return true;
  }
  return false;
}

// With only software GL at hand nothing in the program's own process draws
// with GL, so no GL driver (and its compiler) may be loaded there: by the
// time the main window's page process runs, GTK has set up the display and
// the engine has prepared that process's start.
TEST(ProcessStart, WithoutAGpuTheProgramLoadsNoGlDriver) {
  test::TempHome home;
  test::ChildProcess child(MELVRA_BINARY, {}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}});
  ASSERT_TRUE(child.wait_until_catching(SIGTERM)) << "the program never became ready";
  EXPECT_TRUE(test::eventually([&] { return has_child_named(child.pid(), "WebKitWebProces"); }, std::chrono::seconds(30)))
      << "the main window's page process never started";
  const std::string maps = test::read_file(fmt::format("/proc/{}/maps", child.pid()));
  child.send(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  for (const std::string_view driver : {"/dri/", "libLLVM", "libGLX_mesa", "libEGL_mesa"}) {
    EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is loaded";
  }
}

// mimalloc serves the program's operator new and delete, while every library
// keeps the C library's malloc and free: mimalloc's own malloc held several
// MiB more of the C libraries' small blocks. The loader's record of what it
// bound (every symbol at once) says where each name went; without a display
// the program ends right after loading.
TEST(ProcessStart, OperatorNewIsMimallocsAndMallocTheCLibrarys) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime serves every allocation in this build";
#endif
  test::TempHome home;
  test::ChildProcess child(MELVRA_BINARY, {},
                           {{"LD_DEBUG", "bindings"}, {"LD_BIND_NOW", "1"}, {"DISPLAY", ":65535"}, {"WAYLAND_DISPLAY", ""}});
  child.wait();
  const std::string record = child.stderr_text();
  std::map<std::string, std::set<std::string>> bound;  // symbol -> files it was bound to
  for (std::size_t at = 0; at < record.size();) {
    const std::size_t end = std::min(record.find('\n', at), record.size());
    const std::string_view line(record.data() + at, end - at);
    at = end + 1;
    const auto to = line.find(" to ");
    const auto symbol = line.find("symbol `");
    if (to == std::string_view::npos || symbol == std::string_view::npos) continue;
    const std::string_view target = line.substr(to + 4, line.find(' ', to + 4) - (to + 4));
    const std::string_view name = line.substr(symbol + 8, line.find('\'', symbol) - (symbol + 8));
    bound[std::string(name)].insert(std::filesystem::path(target).filename().string());
  }
  const std::string program = std::filesystem::path(MELVRA_BINARY).filename().string();
  for (const char* name : {"malloc", "free", "calloc", "realloc"}) {
    EXPECT_EQ(bound[name], std::set<std::string>{"libc.so.6"}) << name;
  }
  for (const char* name : {"_Znwm", "_ZdlPv"}) {
    EXPECT_EQ(bound[name], std::set<std::string>{program}) << name;
  }
}

TEST(ProcessStart, FatalSignalOfTheRunningProgramIsLogged) {
  test::TempHome home;
  test::ChildProcess child(MELVRA_BINARY, {});
  ASSERT_TRUE(child.wait_until_catching(SIGTERM));
  child.send(SIGBUS);
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
  const std::string log = test::read_file(home.data_dir() / "crash.log");
  EXPECT_NE(log.find("] windows exception code=0xC0000005 flags=0x00000000 address=0x0\n"), std::string::npos) << log;
}

// The environment of a start beside `running`: its home and runtime folder,
// where the running copy listens for a second start.
std::map<std::string, std::optional<std::string>> beside(const test::Drive& running) {
  return {{"HOME", running.home().string()},
          {"XDG_CONFIG_HOME", (running.home() / ".config").string()},
          {"XDG_DATA_HOME", (running.home() / ".local/share").string()},
          {"XDG_CACHE_HOME", (running.home() / ".cache").string()},
          {"XDG_RUNTIME_DIR", (running.home() / "run").string()}};
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// --help and --version answer on the spot: with a copy running (which would
// otherwise be handed the argument) and without a display (which the window
// engine needs).
TEST(ProcessStart, HelpAndVersionPrintTheirTextAndExitAtOnce) {
  test::Drive running({.env = {{"MELVRA_LOG", "melvra=info"}, {"MELVRA_LOG_STYLE", "never"}}});
  running.wait_ready();
  const auto env = beside(running);
  auto without_display = env;
  without_display["DISPLAY"] = std::nullopt;
  without_display["WAYLAND_DISPLAY"] = std::nullopt;
  struct Case {
    std::vector<std::string> argv;
    const std::map<std::string, std::optional<std::string>>* env;
    std::string expected;
  };
  const std::string version = fmt::format("melvra {}\n", config::kVersionText);
  const Case cases[] = {
      {{MELVRA_BINARY, "--version"}, &env, version},
      {{MELVRA_BINARY, "--version"}, &without_display, version},
      {{MELVRA_BINARY, "melvra://track/1", "--help", "--version"}, &env, "Usage: melvra [--help | --version]"},
      {{MELVRA_BINARY, "--help"}, &without_display, "Usage: melvra [--help | --version]"},
  };
  for (const auto& c : cases) {
    const auto result = test::run_command(c.argv, std::chrono::seconds(20), *c.env);
    EXPECT_TRUE(result.succeeded()) << result.describe(c.argv);
    EXPECT_TRUE(result.output.starts_with(c.expected)) << result.describe(c.argv);
  }
  // A link alone goes to the running copy, and only it arrives there.
  const std::vector<std::string> link{MELVRA_BINARY, "melvra://track/2"};
  const auto handed = test::run_command(link, std::chrono::seconds(20), env);
  EXPECT_TRUE(handed.succeeded()) << handed.describe(link);
  ASSERT_TRUE(test::eventually([&] { return running.stderr_text().find("melvra://track/2") != std::string::npos; }))
      << running.stderr_text();
  EXPECT_EQ(count_of(running.stderr_text(), "second instance attempt"), 1U) << running.stderr_text();
}

}  // namespace
}  // namespace melvra::assembly
