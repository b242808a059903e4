// The reference front end's own rules (media-button repeats, chained
// configure_runtime calls, the page's language codes, the stream port, the
// realtime reconnect rule, the fatal-error screen, failures in words, the
// media session's calls, the tools panel), checked by tests/web/checks.js in
// a real web view against a scripted native side.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "framework/api/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/run_within.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns nothing when the file can't be opened. Whatever is neither .html nor .css is typed as
// JavaScript, so a new kind of asset needs its own branch here.
std::optional<gtk::AppAsset> read_asset(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  const std::string extension = file.extension().string();
  const std::string type = extension == ".html" ? "text/html" : extension == ".css" ? "text/css" : "text/javascript";
  return gtk::AppAsset{Bytes(body.begin(), body.end()), type};
}

TEST(FrontEndChecks, PassInARealWebView) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // Declared before the back end and the app, so it is destroyed after them and the web view's
  // directories outlast their users.
  test::TempHome home;
  gtk::Options options;
  options.data_directory = home.path() / "webview-data";
  options.cache_directory = home.path() / "webview-cache";
  options.assets = [](std::string_view path) -> std::optional<gtk::AppAsset> {
    if (path.find("..") != std::string_view::npos) return std::nullopt;
    // Dropping the 8 characters of "/checks/" turns "/checks/checks.html" into "checks.html".
    // Other paths lose just the leading slash: with it, the right side of the join would be
    // absolute and replace the directory.
    if (path.starts_with("/checks/")) return read_asset(fs::path(MELVRA_WEB_CHECKS_DIR) / path.substr(8));
    return read_asset(fs::path(MELVRA_WEB_DIR) / path.substr(1));
  };
  auto backend = gtk::GtkBackend::create(options);
  ASSERT_TRUE(backend) << backend.error();

  Context context;
  context.identifier = "test.web.checks";
  WindowDeclaration main;
  main.label = "main";
  main.url = "checks/checks.html";
  main.size = {400, 300};
  context.windows = {main};
  context.app_commands = {"test_calls", "test_done", "configure_runtime", "stream", "realtime", "request"};

  // Guards `recorded`, which the handler and the delayed answer's thread both append to.
  std::mutex mutex;
  std::vector<std::string> recorded;
  const auto record = [&](std::string call) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(call));
  };
  std::vector<std::thread> late;
  int configures = 0;
  int refreshes = 0;
  Json results;
  Builder builder;
  builder.invoke_handler([&](const AppHandle& app, Invoke invoke) {
    const Json args = invoke.args() ? *invoke.args() : Json();
    const std::string& command = invoke.command;
    if (command == "test_calls") {
      std::lock_guard lock(mutex);
      // Handing the list over also empties it, so each "test_calls" gets what was recorded since
      // the previous one.
      invoke.resolver.resolve(Json(std::exchange(recorded, {})));
    } else if (command == "test_done") {
      results = args;
      invoke.resolver.resolve(nullptr);
      app.exit(0);
    } else if (command == "configure_runtime") {
      const std::string language = args["configuration"].value("language", "?");
      record("configure_runtime " + language);
      // Only the first call is answered late. A page that fails to wait would put its second
      // "configure_runtime" ahead of the first "answered".
      if (configures++ == 0) {
        // The language and resolver are copied because this handler call returns before the thread
        // wakes; `record` outlives the thread, which is joined below.
        late.emplace_back([&record, language, resolver = invoke.resolver] {
          // A slow answer is the case under test: the page's second call
          // must wait for it, so there is nothing to wait on instead.
          std::this_thread::sleep_for(300ms);
          // Recorded before resolving, so a call the page makes on getting the answer can't be
          // listed ahead of it.
          record("answered " + language);
          resolver.resolve(nullptr);
        });
      } else {
        record("answered " + language);
        invoke.resolver.resolve(nullptr);
      }
    } else if (command == "stream") {
      record("stream");
      invoke.resolver.resolve(Json{{"port", 4321}});
    } else if (command == "realtime") {
      const Json& action = args["action"];
      // A missing token leaves a trailing space: an action "stop" without one is recorded as
      // "realtime stop ".
      record(fmt::format("realtime {} {}", action.value("action", "?"), action.value("token", "")));
      invoke.resolver.resolve(nullptr);
    } else if (command == "request") {
      record("request " + args["options"].value("url", "?"));
      // Tokens count up, "fresh-1" then "fresh-2", so each refresh can be told from the last.
      invoke.resolver.resolve(
          Json{{"kind", "json"}, {"status", 200}, {"body", {{"token", fmt::format("fresh-{}", ++refreshes)}}}});
    } else {
      return false;
    }
    return true;
  });
  auto app = builder.build(std::move(context), *backend);
  ASSERT_TRUE(app) << app.error();
  const int code = test::run_within(*app, 60s);
  // Joined before the assertion, which returns on failure: destroying a joinable thread would
  // terminate the process.
  for (auto& thread : late) thread.join();
  ASSERT_EQ(code, 0) << "the checks did not finish";

  ASSERT_TRUE(results.is_array());
  // Fails when a check goes missing without an error; change the count along with the checks.
  EXPECT_EQ(results.size(), 11U) << results.dump(2);
  for (const auto& result : results) {
    EXPECT_TRUE(result.value("ok", false)) << result.value("name", "?") << "\n" << result.value("error", "");
  }
}

}  // namespace
}  // namespace melvra::fw
