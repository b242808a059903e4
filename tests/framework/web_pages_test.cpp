// Packed front ends in real WebKit windows: the fixture table served through
// the resolver as a page sees it, and the shipped front end on the real app
// assembly (its command table, set-up hook and stream server), including
// playback through the stream server and a screenshot for a person to look at.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <expected>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/codec.h"
#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/api/dialogs.h"
#include "framework/assets/provider.h"
#include "framework/assets/resolver.h"
#include "framework/gtk/gtk_backend.h"
#include "assembly/assembly.h"
#include "assembly/commands.h"
#include "assembly/process.h"
#include "platform/audio_sessions.h"
#include "melvra_fixture_assets.h"
#include "melvra_web_assets.h"
#include "stream/state.h"
#include "framework/run_within.h"
#include "support/media_fixtures.h"
#include "support/netns_origin.h"
#include "support/pulse_server.h"
#include "support/run_command.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Serves `assets` as the program does: through the resolver, with its
// content type; a miss the resolver refuses gets the back end's 404.
gtk::AssetSource through_resolver(std::shared_ptr<const assets::Assets> assets) {
  return [assets](std::string_view path) -> std::optional<gtk::AppAsset> {
    auto resolved = assets::resolve(*assets, path);
    if (!resolved) return std::nullopt;
    return gtk::AppAsset{std::move(resolved->bytes), std::string(resolved->content_type)};
  };
}

// Reports from pages, collected on the main thread and waited for on any.
class Inbox {
 public:
  void put(std::string kind, Json value) {
    {
      std::lock_guard lock(mutex_);
      items_.emplace_back(std::move(kind), std::move(value));
    }
    changed_.notify_all();
  }
  // The `nth` report of `kind` whose value satisfies `match`.
  std::optional<Json> wait(std::string_view kind, std::chrono::seconds timeout,
                           const std::function<bool(const Json&)>& match = {}, int nth = 1) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& [k, v] : items_) {
        if (k == kind && (!match || match(v)) && ++seen == nth) {
          found = v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> items_;
};

// Runs `app` on this thread while `drive` runs on its own; the app ends when
// `drive` returns, or with 124 after two minutes.
int run_driven(App& app, const std::function<void(const AppHandle&)>& drive) {
  const AppHandle handle = app.handle();
  std::thread driver([&] {
    drive(handle);
    handle.exit(0);
  });
  const int code = test::run_within(app, 120s);
  driver.join();
  return code;
}

// ---------------------------------------------------------------------------
// The fixture table behind the resolver, as a page's fetches see it.

constexpr std::string_view kReportScript = R"js(
  window.report = (kind, value) =>
    window.__MELVRA_HOST__.invoke("report", { kind: kind, value: value === undefined ? null : value });
)js";

std::string probe_page(std::string_view module_body) {
  return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><script>{}</script></head>"
                     "<body><script type=\"module\">{}</script></body></html>",
                     kReportScript, module_body);
}

// A minimal app on the GTK back end whose pages answer through "report".
class ServedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    fs::create_directories(home_.path() / ".cache");
    options_.data_directory = home_.path() / "webview-data";
    options_.cache_directory = home_.path() / "webview-cache";
  }

  int run(std::string url, const std::function<void(const AppHandle&)>& drive) {
    auto backend = gtk::GtkBackend::create(options_);
    if (!backend) {
      ADD_FAILURE() << backend.error();
      return -1;
    }
    Context context;
    context.identifier = "test.web.pages";
    WindowDeclaration main;
    main.label = "main";
    main.url = std::move(url);
    main.size = {640, 400};
    context.windows = {main};
    context.app_commands = {"report"};
    Builder builder;
    builder.invoke_handler([this](const AppHandle&, Invoke invoke) {
      if (invoke.command != "report") return false;
      const Json& args = *invoke.args();
      inbox_.put(args.value("kind", ""), args.value("value", Json()));
      invoke.resolver.resolve(nullptr);
      return true;
    });
    auto app = builder.build(std::move(context), *backend);
    if (!app) {
      ADD_FAILURE() << app.error();
      return -1;
    }
    return run_driven(*app, drive);
  }

  test::TempHome home_;
  gtk::Options options_;
  Inbox inbox_;
};

// The page fetches each of `paths` and reports status, content type and the
// body as Base64, keyed by the path it asked for.
constexpr std::string_view kFetchAll = R"js(
  const paths = %PATHS%;
  const out = {};
  for (const path of paths) {
    try {
      const response = await fetch(path);
      const bytes = new Uint8Array(await response.arrayBuffer());
      let binary = "";
      for (const b of bytes) binary += String.fromCharCode(b);
      out[path] = { status: response.status, type: response.headers.get("content-type"), body: btoa(binary) };
    } catch (e) {
      out[path] = { error: String(e) };
    }
  }
  report("fetched", out);
)js";

std::string fetch_all_script(const Json& paths) {
  std::string script(kFetchAll);
  script.replace(script.find("%PATHS%"), 7, paths.dump());
  return script;
}

std::string encode_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ') out += "%20"; else out += c;
  }
  return out;
}

TEST_F(ServedPages, EveryFixtureKindLoadsWithItsTypeAndTheFallbacksServeTheRightFiles) {
  const fs::path root = MELVRA_ASSET_FIXTURE_DIR;
  auto table = std::make_shared<assets::EmbeddedAssets>(asset_tables::melvra_fixture_assets());
  const auto resolver = through_resolver(table);
  // The probe page is ours; every other request goes through the resolver.
  const std::string probe_path = "/__probe__.html";
  std::string probe;
  options_.assets = [&](std::string_view path) -> std::optional<gtk::AppAsset> {
    if (path == probe_path) return gtk::AppAsset{Bytes(probe.begin(), probe.end()), "text/html"};
    return resolver(path);
  };

  // Every file of the fixture, fetched under its own (escaped) path.
  const std::map<std::string, std::string> type_of = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
  };
  std::map<std::string, fs::path> files;  // request path -> file on disk
  Json paths = Json::array();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string request = "/" + encode_path(fs::relative(entry.path(), root).generic_string());
    files[request] = entry.path();
    paths.push_back(request);
  }
  ASSERT_GE(files.size(), 10U);

  // Fallbacks: request path -> the fixture file that must come back.
  const std::vector<std::pair<std::string, std::string>> fallbacks = {
      {"/", "index.html"},
      {"/about", "about.html"},
      {"/about/", "about.html"},
      {"/about.html?tab=1", "about.html"},
      {"/docs", "docs/index.html"},
      {"/docs/", "docs/index.html"},
      {"/%61bout.html", "about.html"},  // escapes are decoded before the lookup
      {"/player/queue", "index.html"},  // a route of the single-page app
      {"/assets/gone.js", "index.html"},  // a missing script gets the app's page too
  };
  for (const auto& [request, file] : fallbacks) paths.push_back(request);

  probe = probe_page(std::string(R"js(
      const frame = document.createElement("iframe");
      frame.src = "/";
      const mounted = new Promise((resolve) => frame.addEventListener("load", () => {
        const poll = () => {
          const text = frame.contentDocument.getElementById("root").textContent;
          const sheet = frame.contentDocument.styleSheets.length;
          if (text) resolve({ text, sheets: sheet }); else setTimeout(poll, 20);
        };
        poll();
      }));
      document.body.append(frame);
      report("mounted", await mounted);
    )js") + fetch_all_script(paths));

  const int code = run(probe_path.substr(1), [&](const AppHandle&) {
    const auto fetched = inbox_.wait("fetched", 60s);
    ASSERT_TRUE(fetched) << "the probe page reported nothing";
    for (const auto& [request, file] : files) {
      SCOPED_TRACE(request);
      const Json& got = (*fetched)[request];
      ASSERT_TRUE(got.contains("status")) << got.dump();
      EXPECT_EQ(got["status"], 200);
      EXPECT_EQ(got["type"], type_of.at(file.extension().string()));
      EXPECT_EQ(got["body"], core::base64_encode(test::read_file(file)));
    }
    for (const auto& [request, file] : fallbacks) {
      SCOPED_TRACE(request);
      const Json& got = (*fetched)[request];
      ASSERT_TRUE(got.contains("status")) << got.dump();
      EXPECT_EQ(got["status"], 200);
      EXPECT_EQ(got["type"], "text/html");
      EXPECT_EQ(got["body"], core::base64_encode(test::read_file(root / file)));
    }
    // The fixture's own page ran its module with its imported chunk.
    const auto mounted = inbox_.wait("mounted", 30s);
    ASSERT_TRUE(mounted);
    EXPECT_NE((*mounted)["text"].get<std::string>().find("fixture"), std::string::npos) << mounted->dump();
    EXPECT_GE((*mounted)["sheets"], 1);
  });
  EXPECT_EQ(code, 0);
}

// A table without "index.html": the last fallback has nothing to serve.
class WithoutIndex final : public assets::Assets {
 public:
  void setup() override {}
  std::optional<Bytes> get(std::string_view path) const override {
    if (!path.starts_with('/')) return get("/" + std::string(path));
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return Bytes(found->second.begin(), found->second.end());
  }
  void iterate(const std::function<void(std::string_view, Bytes)>& visit) const override {
    for (const auto& [path, text] : files_) visit(path, Bytes(text.begin(), text.end()));
  }
  std::vector<assets::CspHash> script_hashes(std::string_view) const override { return {}; }
  std::map<std::string, std::string> files_;
};

TEST_F(ServedPages, AMissWithNoIndexPageIsA404) {
  auto table = std::make_shared<WithoutIndex>();
  table->files_["/page.html"] = probe_page(fetch_all_script(Json{"/missing.js", "/nowhere/", "/page"}));
  options_.assets = through_resolver(table);
  const int code = run("page.html", [&](const AppHandle&) {
    const auto fetched = inbox_.wait("fetched", 60s);
    ASSERT_TRUE(fetched) << "the page reported nothing";
    EXPECT_EQ((*fetched)["/missing.js"]["status"], 404) << fetched->dump();
    EXPECT_EQ((*fetched)["/nowhere/"]["status"], 404) << fetched->dump();
    EXPECT_EQ((*fetched)["/page"]["status"], 200) << "the .html fallback still applies";
  });
  EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------
// The shipped front end on the real app assembly.

// Put first into each page's head: what the page had before any of its own
// scripts ran, and every error that reaches the window.
constexpr std::string_view kHeadProbe = R"js(<script>
  window.__probe = {
    hostFirst: typeof window.__MELVRA_HOST__,
    keysFirst: window.__MELVRA_HOST__ ? Object.keys(window.__MELVRA_HOST__).sort() : [],
    errors: [],
  };
  window.addEventListener("error", (e) => window.__probe.errors.push(String(e.message)));
  window.addEventListener("unhandledrejection", (e) => window.__probe.errors.push(String(e.reason)));
</script>)js";

// Put last into each page's body: a module runs after the page's own entry
// module has been evaluated. It reports once the page had time to start.
constexpr std::string_view kTailProbe = R"js(<script type="module">
  setTimeout(() => {
    const fatal = document.getElementById("melvra-fatal-crash-overlay");
    window.__MELVRA_HOST__.emit("test-probe", {
      page: location.pathname,
      hostFirst: window.__probe.hostFirst,
      keysFirst: window.__probe.keysFirst,
      stream: window.__MELVRA_STREAM__ ?? null,
      fatal: fatal ? fatal.textContent : null,
      errors: window.__probe.errors,
      hostAttribute: document.documentElement.hasAttribute("data-host"),
      title: document.title,
    });
  }, 1500);
</script>)js";

std::string with_probes(std::string html) {
  const auto head = html.find("<head>");
  if (head != std::string::npos) html.insert(head + 6, kHeadProbe);
  const auto body = html.rfind("</body>");
  if (body != std::string::npos) html.insert(body, kTailProbe);
  return html;
}

class ShippedFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream server and its state are process-wide and set once: a
    // second assembly in the same process would find the first one's server
    // stopped. CTest runs each test in a process of its own.
    static bool assembled_before = false;
    if (std::exchange(assembled_before, true)) {
      GTEST_SKIP() << "the app is assembled once per process: run this test on its own (as CTest does)";
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("MELVRA_OFFLINE", "1", 1);
    // What the program's entry sets for the web engine before anything runs.
    gtk::prepare_engine_environment();
    fs::create_directories(home_.path() / ".cache");
    fs::create_directories(home_.path() / "run");
    ::chmod((home_.path() / "run").c_str(), 0700);
  }

  // Assembles the program as `run` does, on a GTK back end serving the packed
  // front end with the probes added to its pages, and runs it while `drive`
  // does its part. Every invoke goes to the real command table; its command
  // names are recorded on the way.
  int run(const std::function<void(const AppHandle&, gtk::GtkBackend&)>& drive) {
    auto environment = assembly::prepare_environment();
    auto startup = core::Runtime::create({.workers = 2, .stack_size = 2 * 1024 * 1024});
    if (!startup) {
      ADD_FAILURE() << startup.error();
      return -1;
    }
    assembly::Assembled assembled = assembly::assemble(**startup, std::move(environment), args_);
    auto table = std::make_shared<assets::EmbeddedAssets>(asset_tables::melvra_web_assets());
    gtk::Options options;
    options.assets = [table, this](std::string_view path) -> std::optional<gtk::AppAsset> {
      auto resolved = assets::resolve(*table, path);
      if (!resolved) return std::nullopt;
      {
        std::lock_guard lock(mutex_);
        served_.push_back(resolved->path);
      }
      if (resolved->path.ends_with(".html")) {
        const std::string page = with_probes(as_text(resolved->bytes));
        return gtk::AppAsset{Bytes(page.begin(), page.end()), std::string(resolved->content_type)};
      }
      return gtk::AppAsset{std::move(resolved->bytes), std::string(resolved->content_type)};
    };
    if (const char* args = std::getenv(assembly::kBrowserArgsVariable); args != nullptr) options.browser_args = args;
    options.data_directory = home_.path() / "webview-data";
    options.cache_directory = home_.path() / "webview-cache";
    auto backend = gtk::GtkBackend::create(std::move(options));
    if (!backend) {
      ADD_FAILURE() << backend.error();
      return -1;
    }
    if (dialogs_) assembled.builder.manage<DialogHost>(dialogs_);
    assembled.builder.invoke_handler([this](const AppHandle& app, Invoke invoke) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(invoke.command);
        if (invoke.command == "configure_runtime" && invoke.args()) configurations_.push_back(*invoke.args());
        if (invoke.command == "deeplink" && invoke.args()) deep_links_.push_back(*invoke.args());
      }
      return assembly::invoke_handler(app, std::move(invoke));
    });
    App app = assembly::build_app(std::move(assembled), *backend);
    app.handle().listen("test-probe", [this](const Event& event) {
      inbox_.put("probe", event.payload);
    });
    app.handle().listen("test-audio", [this](const Event& event) { inbox_.put("audio", event.payload); });
    app.handle().listen("test-painted", [this](const Event& event) { inbox_.put("painted", event.payload); });
    app.handle().listen("test-value", [this](const Event& event) { inbox_.put("value", event.payload); });
    app.handle().listen("miniplayer-sync", [this](const Event& event) { inbox_.put("sync", event.payload); });
    gtk::GtkBackend& gtk_backend = **backend;
    const int code = run_driven(app, [&](const AppHandle& handle) { drive(handle, gtk_backend); });
    (*startup)->shutdown();
    // The process-wide stream state keeps its upstream client (and that
    // client's Asio timer) until static destruction; the timer must find its
    // io_context alive then, so the runtime is left to the end of the process.
    (void)startup->release();
    return code;
  }

  std::optional<Json> probe_of(std::string_view page, std::chrono::seconds timeout = 60s, int nth = 1) {
    return inbox_.wait("probe", timeout, [&](const Json& v) { return v.value("page", "") == page; }, nth);
  }

  static std::shared_ptr<Webview> webview(const AppHandle& app, std::string_view label) {
    for (auto& view : app.webviews()) {
      if (view->label() == label) return view;
    }
    return nullptr;
  }

  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // Runs `body` (JavaScript statements) in the main page as an async
  // function and returns what it returns; {"thrown": text} when it throws.
  std::optional<Json> in_page(const AppHandle& app, std::string_view body, std::chrono::seconds timeout = 60s) {
    const int id = ++scripts_;
    const std::string script = fmt::format(R"js((async () => {{
        let value;
        try {{ value = await (async () => {{ {} }})(); }} catch (e) {{ value = {{ thrown: String(e) }}; }}
        window.__MELVRA_HOST__.emit("test-value", {{ id: {}, value: value === undefined ? null : value }});
      }})())js", body, id);
    const auto view = webview(app, "main");
    if (!view) return std::nullopt;
    auto evaluated = app.run_on_main([&] { return view->eval(script); });
    if (!evaluated || !*evaluated) return std::nullopt;
    auto reported = inbox_.wait("value", timeout, [id](const Json& v) { return v.value("id", 0) == id; });
    if (!reported) return std::nullopt;
    return (*reported)["value"];
  }

  // Waits in the main page until `expression` is truthy and returns its
  // value, or the last falsy one after `seconds`.
  std::optional<Json> page_until(const AppHandle& app, std::string_view expression, int seconds = 30) {
    return in_page(app, fmt::format(R"js(
        const deadline = performance.now() + {} * 1000;
        let value;
        while (!(value = await (async () => ({}))()) && performance.now() < deadline) {{
          await new Promise((resolve) => setTimeout(resolve, 50));
        }}
        return value;)js", seconds, expression), std::chrono::seconds(seconds + 30));
  }

  // The last "miniplayer-sync" the main page sent.
  std::optional<Json> last_sync() {
    std::optional<Json> last;
    for (int nth = 1;; ++nth) {
      auto next = inbox_.wait("sync", 0s, {}, nth);
      if (!next) return last;
      last = std::move(next);
    }
  }

  std::vector<std::string> args_ = {"melvra"};
  std::shared_ptr<DialogHost> dialogs_;
  int scripts_ = 0;
  test::TempHome home_;
  Inbox inbox_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<Json> configurations_;
  std::vector<Json> deep_links_;
  std::vector<std::string> served_;
};

TEST_F(ShippedFrontEnd, ThePagesStartWithTheirApiAndStreamPortAndShowNoFatalScreen) {
  std::map<std::string, Json> probes;
  std::optional<std::uint16_t> port;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    if (const auto server = app.state<stream::StreamState>()) port = server->port;
    if (auto main_probe = probe_of("/index.html")) probes["main"] = *main_probe;
    // The other two pages. The overlay has its declaration; the program
    // declares no miniplayer window (yet), so it gets the overlay's with its
    // own label and page.
    std::optional<WindowDeclaration> overlay;
    for (const auto& declaration : app.context().windows) {
      if (declaration.label == "overlay") overlay = declaration;
    }
    ASSERT_TRUE(overlay) << "the context declares no overlay window";
    WindowDeclaration miniplayer = *overlay;
    miniplayer.label = "miniplayer";
    miniplayer.url = "miniplayer.html";
    miniplayer.size = {320, 420};
    for (const auto& declaration : {*overlay, miniplayer}) {
      auto made = app.run_on_main([&] { return app.build_window(declaration); });
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(*made) << made->error();
      if (auto probe = probe_of("/" + declaration.label + ".html")) probes[declaration.label] = *probe;
    }
  });
  EXPECT_EQ(code, 0);

  ASSERT_TRUE(port) << "the stream server did not start";
  for (const std::string label : {"main", "miniplayer", "overlay"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(probes.contains(label)) << "the page never reported";
    const Json& probe = probes[label];
    EXPECT_EQ(probe["hostFirst"], "object") << "the page API is there before the page's first script";
    EXPECT_EQ(probe["keysFirst"], (Json{"Channel", "emit", "invoke", "listen"}));
    EXPECT_TRUE(probe["hostAttribute"]) << "the page's own start-up script saw the host";
    // The set-up hook publishes the port in the web views that exist when
    // it runs: the main window's. Windows opened later ask with `stream`
    // when they first play.
    if (label == "main") {
      EXPECT_EQ(probe["stream"], (Json{{"port", *port}}));
    }
    EXPECT_TRUE(probe["fatal"].is_null()) << "fatal-error screen: " << probe["fatal"].dump();
    EXPECT_EQ(probe["errors"], Json::array()) << "uncaught errors in the page";
  }
  const auto called = commands();
  EXPECT_EQ(std::count(called.begin(), called.end(), "stream"), 0) << "the pages found the published port";
  EXPECT_GE(std::count(called.begin(), called.end(), "configure_runtime"), 1) << fmt::format("{}", fmt::join(called, ", "));
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(configurations_.empty());
  EXPECT_TRUE(configurations_[0].contains("configuration")) << configurations_[0].dump();
  // Each page asks for its one script, which holds the modules it imports:
  // none of those is fetched on its own.
  for (const std::string entry : {"/assets/main.js", "/assets/miniplayer.js", "/assets/overlay.js"}) {
    EXPECT_NE(std::find(served_.begin(), served_.end(), entry), served_.end()) << entry;
  }
  for (const std::string module : {"/assets/host.js", "/assets/settings.js", "/assets/player.js", "/assets/failures.js",
                                   "/assets/realtime.js", "/assets/chrome.js", "/assets/nowplaying.js",
                                   "/assets/mediasession.js", "/assets/tools.js"}) {
    EXPECT_EQ(std::count(served_.begin(), served_.end(), module), 0) << module << " was fetched on its own";
  }
}

TEST_F(ShippedFrontEnd, StartUpLinksAreHandledOnceEachAndNotAgainAfterAReload) {
  args_ = {"melvra", "melvra://track/1", "https://example.com/not-ours", "melvra://track/1", "melvra://album/2"};
  std::optional<Json> reloaded;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    ASSERT_TRUE(probe_of("/index.html"));
    const auto main = webview(app, "main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->eval("location.reload()"));
    reloaded = probe_of("/index.html", 60s, 2);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(reloaded) << "the reloaded page never reported";
  std::lock_guard lock(mutex_);
  std::vector<std::string> urls;
  for (const auto& args : deep_links_) urls.push_back(args["action"].value("url", "?"));
  EXPECT_EQ(urls, (std::vector<std::string>{"melvra://track/1", "melvra://album/2"}));
}

TEST_F(ShippedFrontEnd, SavesAScreenshotOfTheMainWindow) {
  const fs::path png = fs::path(MELVRA_TEST_OUTPUT_DIR) / "web-main-window.png";
  fs::remove(png);
  std::optional<Result<>> saved;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend& backend) {
    ASSERT_TRUE(probe_of("/index.html")) << "the main page never reported";
    // The page has painted by now; make sure the window is on screen: a page
    // is given animation frames only while it is shown, so two of them after
    // the show mean it has been drawn there.
    auto window = app.window("main");
    ASSERT_TRUE(window);
    (void)app.run_on_main([&] { return window->show(); });
    const auto view = webview(app, "main");
    ASSERT_TRUE(view);
    const auto evaluated = app.run_on_main([&] {
      return view->eval(R"js(requestAnimationFrame(() => requestAnimationFrame(
          () => window.__MELVRA_HOST__.emit("test-painted", null))))js");
    });
    ASSERT_TRUE(evaluated && *evaluated);
    ASSERT_TRUE(inbox_.wait("painted", 30s)) << "the shown page never drew a frame";
    std::mutex done_mutex;
    std::condition_variable done_cv;
    auto started = app.run_on_main([&] {
      return backend.save_snapshot("main", png, [&](Result<> outcome) {
        std::lock_guard lock(done_mutex);
        saved = outcome;
        done_cv.notify_all();
      });
    });
    ASSERT_TRUE(started && *started);
    std::unique_lock lock(done_mutex);
    done_cv.wait_for(lock, 30s, [&] { return saved.has_value(); });
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(saved) << "the snapshot never finished";
  ASSERT_TRUE(*saved) << saved->error();
  const std::string bytes = test::read_file(png);
  ASSERT_GT(bytes.size(), 1000U) << "an image of a real page is more than a blank";
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// A script that plays `url` through the program's stream server in a new
// audio element and emits "test-audio" once: {time, src} past the first
// second, or {error, message}.
std::string play_through_stream_server(const std::string& url) {
  return fmt::format(R"js(
      (() => {{
        const send = (value) => window.__MELVRA_HOST__.emit("test-audio", value);
        const port = window.__MELVRA_STREAM__.port;
        const audio = document.createElement("audio");
        audio.src = `http://127.0.0.1:${{port}}/stream?url=${{encodeURIComponent({})}}`;
        let sent = false;
        audio.addEventListener("timeupdate", () => {{
          if (!sent && audio.currentTime > 1) {{ sent = true; send({{ time: audio.currentTime, src: audio.currentSrc }}); }}
        }});
        audio.addEventListener("error", () => send({{ error: audio.error ? audio.error.code : -1, message: audio.error ? audio.error.message : "" }}));
        document.body.append(audio);
        audio.play().catch((e) => send({{ error: "play", message: String(e) }}));
      }})();
    )js", Json(url).dump());
}

// The page plays the origin's MP3 through the program's own stream server,
// as the player does: the server fetches from an origin it does not treat as
// local (nginx in a private network namespace).
TEST_F(ShippedFrontEnd, AudioFromTheStreamServerPlaysInTheMainWindow) {
  if (const auto reason = test::NetnsOrigin::unavailable_reason()) FAIL() << "no origin can be made here: " << *reason;
  test::MediaLibrary media(8);
  test::NetnsOrigin origin(media.root());
  std::optional<Json> outcome;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    ASSERT_TRUE(probe_of("/index.html")) << "the main page never reported";
    auto view = webview(app, "main");
    ASSERT_TRUE(view);
    const std::string script = play_through_stream_server(origin.url(test::MediaLibrary::kMp3));
    auto evaluated = app.run_on_main([&] { return view->eval(script); });
    ASSERT_TRUE(evaluated && *evaluated);
    outcome = inbox_.wait("audio", 60s);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(outcome) << "no timeupdate past 1 s and no error";
  ASSERT_TRUE(outcome->contains("time")) << outcome->dump();
  EXPECT_GT((*outcome)["time"].get<double>(), 1.0);
  const auto requests = origin.requests();
  ASSERT_FALSE(requests.empty()) << "the origin was never asked";
  EXPECT_EQ(requests[0].path, test::MediaLibrary::kMp3);
}

// A script that plays `url` (an HLS playlist) through the program's stream
// server in a new audio element, first seeking to `seek_to` seconds when
// given, and emits "test-audio" once: at the end {ended, time, duration,
// seeked, played: [[start, end], ...]}, or {error, message}.
std::string play_hls_to_the_end(const std::string& url, std::optional<double> seek_to) {
  return fmt::format(R"js(
      (() => {{
        const send = (value) => window.__MELVRA_HOST__.emit("test-audio", value);
        const seekTo = {};
        const port = window.__MELVRA_STREAM__.port;
        const audio = document.createElement("audio");
        let seeked = null;
        const play = () => audio.play().catch((e) => send({{ error: "play", message: String(e) }}));
        audio.addEventListener("error", () => send({{ error: audio.error ? audio.error.code : -1, message: audio.error ? audio.error.message : "" }}));
        audio.addEventListener("ended", () => {{
          const played = [];
          for (let i = 0; i < audio.played.length; i++) played.push([audio.played.start(i), audio.played.end(i)]);
          send({{ ended: true, time: audio.currentTime, duration: audio.duration, seeked, played }});
        }});
        audio.src = `http://127.0.0.1:${{port}}/stream?url=${{encodeURIComponent({})}}`;
        document.body.append(audio);
        if (seekTo === null) {{
          play();
        }} else {{
          audio.addEventListener("loadedmetadata", () => {{ audio.currentTime = seekTo; }}, {{ once: true }});
          audio.addEventListener("seeked", () => {{ seeked = audio.currentTime; play(); }}, {{ once: true }});
        }}
      }})();
    )js", seek_to ? Json(*seek_to).dump() : "null", Json(url).dump());
}

// An HLS stream (AAC in MPEG-TS, 1 s segments) from an origin the stream
// server does not treat as local, played through the server's rewritten
// playlist to its end, from the start and after a seek.
TEST_F(ShippedFrontEnd, AnHlsStreamThroughTheStreamServerPlaysToItsEndAlsoAfterASeek) {
  if (const auto reason = test::NetnsOrigin::unavailable_reason()) FAIL() << "no origin can be made here: " << *reason;
  constexpr int kSeconds = 6;
  test::MediaLibrary media(kSeconds, 1);
  test::NetnsOrigin origin(media.root());
  std::optional<Json> whole;
  std::optional<Json> after_seek;
  std::vector<test::OriginRequest> whole_requests;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    ASSERT_TRUE(probe_of("/index.html")) << "the main page never reported";
    auto view = webview(app, "main");
    ASSERT_TRUE(view);
    const auto play = [&](std::optional<double> seek_to, int nth) -> std::optional<Json> {
      const std::string script = play_hls_to_the_end(origin.url(test::MediaLibrary::kPlaylist), seek_to);
      auto evaluated = app.run_on_main([&] { return view->eval(script); });
      EXPECT_TRUE(evaluated && *evaluated);
      return inbox_.wait("audio", 60s, {}, nth);
    };
    whole = play(std::nullopt, 1);
    whole_requests = origin.requests();
    origin.clear_requests();
    after_seek = play(4.5, 2);
  });
  EXPECT_EQ(code, 0);

  for (const auto* outcome : {&whole, &after_seek}) {
    ASSERT_TRUE(*outcome) << "neither an end nor an error";
    ASSERT_TRUE((*outcome)->value("ended", false)) << (*outcome)->dump();
    const double duration = (**outcome)["duration"].get<double>();
    // The engine counts the stream's first timestamp in: a little over the tone.
    EXPECT_GE(duration, kSeconds - 0.5) << (*outcome)->dump();
    EXPECT_LE(duration, kSeconds + 1.0) << (*outcome)->dump();
    EXPECT_NEAR((**outcome)["time"].get<double>(), duration, 0.5) << (*outcome)->dump();
    ASSERT_FALSE((**outcome)["played"].empty()) << (*outcome)->dump();
    EXPECT_GE((**outcome)["played"].back()[1].get<double>(), duration - 0.5) << (*outcome)->dump();
  }
  // From the start, every segment came from the origin through the server.
  EXPECT_LE((*whole)["played"][0][0].get<double>(), 0.5) << whole->dump();
  for (const auto& segment : media.segments()) {
    EXPECT_TRUE(std::any_of(whole_requests.begin(), whole_requests.end(), [&](const test::OriginRequest& request) {
      return request.path == "/hls/" + segment && request.status == 200;
    })) << segment << " was never fetched";
  }
  // After the seek, nothing before it was played.
  EXPECT_NEAR((*after_seek)["seeked"].get<double>(), 4.5, 1.0) << after_seek->dump();
  EXPECT_GE((*after_seek)["played"][0][0].get<double>(), 3.5) << after_seek->dump();
}

// The web engine's children play the sound. Started by the program, they
// inherit its sound label, so the sound settings list what the page plays
// under "Melvra", from a client of the program's own process tree.
TEST_F(ShippedFrontEnd, AudioThePagePlaysIsLabelledWithTheProgramsName) {
  if (const auto reason = test::NetnsOrigin::unavailable_reason()) FAIL() << "no origin can be made here: " << *reason;
  test::PulseServer pulse;
  for (const auto& [name, value] : pulse.client_env()) ::setenv(name.c_str(), value->c_str(), 1);
  const fs::path docroot = home_.path() / "origin";
  fs::create_directories(docroot);
  ::chmod(home_.path().c_str(), 0755);
  test::write_tone_wav(docroot / "tone.wav", 20.0);
  ::chmod((docroot / "tone.wav").c_str(), 0644);
  test::NetnsOrigin origin(docroot);

  std::optional<Json> outcome;
  std::string clients;
  std::string streams;
  std::expected<std::vector<platform::PlaybackStream>, std::string> listed;
  std::set<pid_t> tree;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    ASSERT_TRUE(probe_of("/index.html")) << "the main page never reported";
    auto view = webview(app, "main");
    ASSERT_TRUE(view);
    const std::string script = play_through_stream_server(origin.url("/tone.wav"));
    auto evaluated = app.run_on_main([&] { return view->eval(script); });
    ASSERT_TRUE(evaluated && *evaluated);
    outcome = inbox_.wait("audio", 60s);
    // Looked at while the tone still plays.
    clients = pulse.pactl({"list", "clients"}).output;
    streams = pulse.pactl({"list", "sink-inputs"}).output;
    listed = platform::list_playback_streams();
    tree = platform::collect_process_tree(::getpid());
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(outcome && outcome->contains("time")) << (outcome ? outcome->dump() : "no timeupdate past 1 s");

  // Every playing stream of the tree is listed under the label.
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_FALSE(listed->empty()) << streams;
  for (const auto& stream : *listed) {
    ASSERT_TRUE(stream.pid) << streams;
    EXPECT_TRUE(tree.contains(*stream.pid)) << *stream.pid << " is not in the program's tree\n" << streams;
    EXPECT_EQ(stream.application_name, "Melvra") << streams;
  }
  // Its client carries the whole label, with a process id of the tree.
  bool found = false;
  for (std::size_t at = clients.find("Client #"); at != std::string::npos; at = clients.find("Client #", at + 1)) {
    const std::string client = clients.substr(at, clients.find("Client #", at + 1) - at);
    const auto pid_at = client.find("application.process.id = \"");
    if (pid_at == std::string::npos || client.find("application.name = \"Melvra\"") == std::string::npos) continue;
    const pid_t pid = std::stoi(client.substr(pid_at + 26));
    if (pid == ::getpid() || !tree.contains(pid)) continue;  // the engine's child, not this process
    found = client.find("application.id = \"" MELVRA_APP_IDENTIFIER "\"") != std::string::npos &&
            client.find("application.icon_name = \"" MELVRA_APP_IDENTIFIER "\"") != std::string::npos;
  }
  EXPECT_TRUE(found) << clients;
}

// The open dialog of a test: every file dialog answers with `picks`.
class PickingDialogs final : public DialogHost {
 public:
  explicit PickingDialogs(std::vector<std::string> picks) : picks_(std::move(picks)) {}
  void show_message(const AppHandle&, MessageDialog, MessageDone done) override { done(std::nullopt); }
  void show_file(const AppHandle&, FileDialog dialog, FileDone done) override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(dialog));
    }
    done(picks_);
  }
  std::vector<FileDialog> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::vector<std::string> picks_;
  std::mutex mutex_;
  std::vector<FileDialog> shown_;
};

// An MP3 tone of `seconds` with its title, artist and album in its tags and
// a small PNG cover.
void write_tagged_mp3(const fs::path& file, int seconds) {
  fs::create_directories(file.parent_path());
  const auto made = test::run_command(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       fmt::format("sine=frequency=440:duration={}", seconds), "-f", "lavfi", "-i", "color=c=0x3366cc:s=64x64:d=1",
       "-map", "0:a", "-map", "1:v", "-frames:v", "1", "-c:a", "libmp3lame", "-b:a", "64k", "-c:v", "png",
       "-disposition:v", "attached_pic", "-id3v2_version", "3", "-metadata", "title=Night Drive", "-metadata",
       "artist=The Lanterns", "-metadata", "album=Coastline", file.string()},
      60s);
  ASSERT_TRUE(made.succeeded()) << made.output;
}

// dbus-send on the session bus; its reply as printed.
std::string bus_send(std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto sent = test::run_command(argv, 10s);
  return sent.succeeded() ? sent.output : "failed: " + sent.output;
}

// The media players on the bus whose connection is this process's.
std::vector<std::string> own_players() {
  const std::string names = bus_send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.ListNames"});
  std::vector<std::string> found;
  constexpr std::string_view kPrefix = "\"org.mpris.MediaPlayer2.";
  for (auto at = names.find(kPrefix); at != std::string::npos; at = names.find(kPrefix, at + 1)) {
    const std::string name = names.substr(at + 1, names.find('"', at + 1) - at - 1);
    const std::string pid = bus_send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
    if (pid.find(fmt::format("uint32 {}\n", ::getpid())) != std::string::npos) found.push_back(name);
  }
  return found;
}

std::string player_property(const std::string& name, const std::string& interface, const std::string& property) {
  return bus_send({"--dest=" + name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                   "string:" + interface, "string:" + property});
}

// Item by item as a listener meets it: a song in ~/Music (no folder the
// pages may read) is picked with "Open file", plays with the title, artist,
// album and cover of its tags, and the program's own media player on the
// session bus shows it and takes Pause and Play from there.
TEST_F(ShippedFrontEnd, APickedFilePlaysWithItsTagsAndTheDesktopsPlayerControlsIt) {
  const fs::path song = home_.path() / "Music" / "tone.mp3";
  write_tagged_mp3(song, 60);
  auto dialogs = std::make_shared<PickingDialogs>(std::vector<std::string>{song.string()});
  dialogs_ = dialogs;
  std::optional<Json> shown;
  std::optional<Json> paused;
  std::optional<Json> resumed;
  std::vector<std::string> players;
  std::map<std::string, std::string> seen;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    ASSERT_TRUE(probe_of("/index.html")) << "the main page never reported";
    ASSERT_TRUE(in_page(app, R"js(document.getElementById("open-file").click();)js"));
    shown = page_until(app, R"js((() => {
        const $ = (id) => document.getElementById(id);
        const audio = $("audio");
        if ($("song-title").textContent !== "Night Drive" || audio.paused || audio.currentTime < 0.5) return null;
        return { title: $("song-title").textContent, artist: $("song-artist").textContent,
                 album: $("song-album").textContent, cover: !$("cover").hidden && $("cover").src.slice(0, 22),
                 button: $("play-pause").title, status: $("player-status").textContent };
      })())js");

    // The program's player, not the web engine's, as the desktop finds it.
    ASSERT_TRUE(test::eventually([&] {
      players = own_players();
      for (const auto& name : players) {
        if (player_property(name, "org.mpris.MediaPlayer2", "Identity").find("\"Melvra\"") == std::string::npos) continue;
        if (player_property(name, "org.mpris.MediaPlayer2.Player", "Metadata").find("Night Drive") == std::string::npos)
          continue;
        seen["name"] = name;
        return true;
      }
      return false;
    }, 30s)) << fmt::format("players of this process: {}", fmt::join(players, ", "));
    const std::string name = seen["name"];
    for (const auto& [interface, property] : std::vector<std::pair<std::string, std::string>>{
             {"org.mpris.MediaPlayer2", "DesktopEntry"}, {"org.mpris.MediaPlayer2", "CanRaise"},
             {"org.mpris.MediaPlayer2.Player", "Metadata"}, {"org.mpris.MediaPlayer2.Player", "PlaybackStatus"}}) {
      seen[property] = player_property(name, interface, property);
    }

    // Pause and Play from the bus reach the page's player.
    const auto pause_sent = std::chrono::steady_clock::now();
    seen["pause"] = bus_send({"--dest=" + name, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.Pause"});
    paused = page_until(app, R"js(document.getElementById("audio").paused && document.getElementById("play-pause").title === "Play")js");
    EXPECT_TRUE(test::eventually([&] {
      return player_property(name, "org.mpris.MediaPlayer2.Player", "PlaybackStatus").find("\"Paused\"") !=
             std::string::npos;
    }, 10s));
    // The program drops a media action that comes within 100 ms of the last
    // one, as a key's repeat; the next one comes after that window.
    std::this_thread::sleep_until(pause_sent + 150ms);
    seen["play"] = bus_send({"--dest=" + name, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.Play"});
    resumed = page_until(app, R"js(!document.getElementById("audio").paused && document.getElementById("play-pause").title === "Pause")js");
  });
  EXPECT_EQ(code, 0);

  ASSERT_EQ(dialogs->shown().size(), 1U);
  EXPECT_EQ(dialogs->shown()[0].title, "Open file");
  ASSERT_TRUE(shown && shown->is_object()) << (shown ? shown->dump() : "the page never reported");
  EXPECT_EQ(*shown, (Json{{"title", "Night Drive"}, {"artist", "The Lanterns"}, {"album", "Coastline"},
                          {"cover", "data:image/png;base64,"}, {"button", "Pause"}, {"status", ""}}));
  EXPECT_EQ(seen["DesktopEntry"].find("\"com.melvra.app\"") != std::string::npos, true) << seen["DesktopEntry"];
  EXPECT_NE(seen["CanRaise"].find("boolean true"), std::string::npos) << seen["CanRaise"];
  for (const char* tag : {"\"The Lanterns\"", "\"Coastline\"", "mpris:length"}) {
    EXPECT_NE(seen["Metadata"].find(tag), std::string::npos) << tag << "\n" << seen["Metadata"];
  }
  EXPECT_NE(seen["PlaybackStatus"].find("\"Playing\""), std::string::npos) << seen["PlaybackStatus"];
  EXPECT_EQ(seen["pause"].rfind("failed", 0), std::string::npos) << seen["pause"];
  EXPECT_EQ(paused, Json(true)) << "the page's player paused, its button offers to play";
  EXPECT_EQ(resumed, Json(true)) << "and plays again";
}

// What fails says what happened, and leaves the player stopped: the main
// page's button and the state the overlay follows say "not playing".
TEST_F(ShippedFrontEnd, FailuresAreSaidInWordsAndLeaveThePlayerStopped) {
  if (const auto reason = test::NetnsOrigin::unavailable_reason()) FAIL() << "no origin can be made here: " << *reason;
  const fs::path docroot = home_.path() / "origin";
  fs::create_directories(docroot);
  ::chmod(home_.path().c_str(), 0755);
  test::NetnsOrigin origin(docroot);
  test::write_file(home_.path() / "Music" / "tone.ogg", "OggS");
  test::write_file(home_.path() / "Downloads" / "broken.ogg", std::string(4096, 'x'));
  const std::string home = home_.path().string();

  struct Case {
    std::string how;  // "url" or "file"
    std::string source;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"url", origin.url("/missing.mp3"), "The server has no such file (404 Not Found)"},
      {"url", fmt::format("http://{}:81/a.mp3", origin.address()),
       "The server cannot be reached: it refused the connection or is down"},
      {"url", "http://127.0.0.1:9/a.mp3",
       "The address is on this computer or a private network, where the player does not fetch"},
      {"file", home + "/Music/tone.ogg",
       fmt::format("{}/Music/tone.ogg is outside the folders Melvra may read ({}/.local/share/com.melvra.app, ", home,
                   home)},
      {"file", home + "/Downloads/none.ogg", fmt::format("There is no file at {}/Downloads/none.ogg", home)},
      {"file", home + "/Downloads/broken.ogg", "The file cannot be decoded: it is not audio the player can play"},
  };
  std::vector<Json> outcomes;
  std::vector<std::optional<Json>> syncs;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    ASSERT_TRUE(probe_of("/index.html")) << "the main page never reported";
    for (const auto& c : cases) {
      const std::string form = c.how == "url" ? "play-url" : "play-file";
      auto outcome = in_page(app, fmt::format(R"js(
          const $ = (id) => document.getElementById(id);
          $("player-status").textContent = "";
          $("{0}").value = {1};
          $("{0}-form").requestSubmit();
          const words = {2};
          const deadline = performance.now() + 30000;
          while (!$("player-status").textContent.startsWith(words) && performance.now() < deadline) {{
            await new Promise((resolve) => setTimeout(resolve, 50));
          }}
          // Whatever arrives late must not set it playing again.
          await new Promise((resolve) => setTimeout(resolve, 300));
          return {{ status: $("player-status").textContent, kind: $("player-status").dataset.kind,
                    button: $("play-pause").title }};)js", form, Json(c.source).dump(), Json(c.words).dump()));
      outcomes.push_back(outcome.value_or(Json("no answer")));
      syncs.push_back(last_sync());
    }
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].source);
    ASSERT_TRUE(outcomes[i].is_object()) << outcomes[i].dump();
    EXPECT_TRUE(outcomes[i]["status"].get<std::string>().starts_with(cases[i].words)) << outcomes[i]["status"];
    EXPECT_EQ(outcomes[i]["kind"], "error");
    EXPECT_EQ(outcomes[i]["button"], "Play");
    ASSERT_TRUE(syncs[i]) << "no state for the overlay";
    EXPECT_EQ((*syncs[i])["isPlaying"], false) << syncs[i]->dump();
  }
}

// The tools panel's download against a real server through the real
// command: the bytes show while they arrive, a transfer that breaks off is
// said in words, and "Resume" continues the partial file.
TEST_F(ShippedFrontEnd, ADownloadShowsItsProgressAndResumesAfterABreak) {
  constexpr std::size_t kHalf = 512 * 1024;
  const std::string body = [] {
    std::string bytes(2 * kHalf, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
  }();
  test::TestServer server([&](const test::SeenRequest& request) {
    const auto range = request.header("Range");
    if (!range) {
      // Half of the file, slowly enough to be watched, then the connection ends.
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < kHalf; at += 64 * 1024) chunks.push_back(body.substr(at, 64 * 1024));
      test::Reply reply = test::Reply::stream(std::move(chunks), 40ms);
      reply.content_length = body.size();
      reply.close_after = true;
      return reply;
    }
    test::Reply reply = test::Reply::text(body.substr(kHalf), 206);
    reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", kHalf, body.size() - 1, body.size()));
    return reply;
  });
  const fs::path destination = home_.path() / "Downloads" / "song.mp3";
  std::optional<Json> outcome;
  const int code = run([&](const AppHandle& app, gtk::GtkBackend&) {
    ASSERT_TRUE(probe_of("/index.html")) << "the main page never reported";
    outcome = in_page(app, fmt::format(R"js(
        const $ = (id) => document.getElementById(id);
        const seen = [];
        new MutationObserver(() => seen.push($("download-status").textContent))
            .observe($("download-status"), {{ childList: true, characterData: true, subtree: true }});
        const wait = async (done) => {{
          const deadline = performance.now() + 60000;
          while (!done() && performance.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
        }};
        $("download-url").value = {};
        $("download-path").value = {};
        $("download-form").requestSubmit();
        await wait(() => $("download-status").dataset.kind === "error");
        const failed = {{ status: $("download-status").textContent, resume: !$("download-resume").hidden }};
        $("download-resume").click();
        await wait(() => $("download-status").textContent.startsWith("Saved"));
        return {{ seen, failed, done: $("download-status").textContent, bar: $("download-progress").value }};)js",
        Json(server.url("/song.mp3")).dump(), Json(destination.string()).dump()));
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(outcome && outcome->is_object()) << (outcome ? outcome->dump() : "no answer");
  bool partway = false;
  for (const auto& text : (*outcome)["seen"]) {
    const std::string shown = text.get<std::string>();
    partway = partway || (shown.starts_with("Downloading\u2026 ") && shown != "Downloading\u2026 0 B");
  }
  EXPECT_TRUE(partway) << "no bytes shown while the first attempt ran: " << (*outcome)["seen"].dump();
  EXPECT_TRUE((*outcome)["failed"]["status"].get<std::string>().starts_with("The download stopped: the connection broke off"))
      << (*outcome)["failed"].dump();
  EXPECT_EQ((*outcome)["failed"]["resume"], true);
  EXPECT_EQ((*outcome)["done"], fmt::format("Saved 1.0 MB to {} (resumed)", destination.string()));
  EXPECT_EQ((*outcome)["bar"], 100);
  EXPECT_EQ(test::read_file(destination), body);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].header("Range"), fmt::format("bytes={}-", kHalf));
}

}  // namespace
}  // namespace melvra::fw
