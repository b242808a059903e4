// Real pages in real WebKit web views: the page API, invokes, events,
// channels, the bridge scheme, local files, remote pages, media permissions,
// browser switches, the tray and a screenshot for a person to look at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/codec.h"
#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/run_within.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A plain HTTP/1.0 server on 127.0.0.1: serves fixed bodies by path and
// records every request line, for remote pages, media and proxy tests.
class LoopbackServer {
 public:
  // What a path answers with. The status is 200 for every path, and one without a route gets a
  // plain "ok".
  struct Reply {
    std::string content_type;
    std::string body;
  };

  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address is zeroed, so the port is 0 and the system picks a free one. Test runs side by
    // side then do not fight over a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // bind does not report the port it chose, so it is read back from the socket, in network byte
    // order.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the socket is listening and the port is known. Although
    // `thread_` is declared before the mutex and the maps, it is assigned in the constructor body,
    // where those members already exist.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The order matters: the flag lets serve() leave its loop, the join waits for it, and only
    // then is the socket closed that the thread was polling.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Takes the lock because the server thread may be looking up a path at the same moment. A second
  // call for the same path replaces the reply.
  void route(std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(reply);
  }
  // The request lines ("GET /path?query HTTP/1.1"), in arrival order.
  std::vector<std::string> requests() const {
    // Returns a copy made under the lock, since the server thread may append to the list at any
    // time.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits for a request line that contains `needle`.
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The condition is tested before the first wait, so a line that has already arrived is
    // returned at once. With a timeout of 0s this is a plain look into the record.
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : requests_) {
        if (line.find(needle) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  // Serves one connection at a time on the single server thread, so `requests_` holds the lines in
  // the order in which connections were accepted.
  void serve() {
    while (!stop_) {
      pollfd watch{listener_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the stop flag, which keeps the destructor from
      // waiting on a connection that does not come.
      if (::poll(&watch, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the headers, as the request line is all that is used.
      // A client that stays silent for two seconds or closes early ends the reading, and what has
      // arrived is handled as it stands.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd in{client, POLLIN, 0};
        if (::poll(&in, 1, 2000) <= 0) break;
        const auto got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      // For "GET /done?api=x HTTP/1.1" this leaves "/done?api=x HTTP/1.1", the next line cuts it
      // to "/done?api=x", and the route is looked up as "/done".
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      if (const auto scheme = target.find("://"); scheme != std::string::npos) {
        target = target.substr(target.find('/', scheme + 3));  // a proxy's absolute form
      }
      const std::string path = target.substr(0, target.find('?'));
      Reply reply{"text/plain", "ok"};
      {
        // The request is recorded before the answer is written, so once a page has its response
        // the line is already in the record. The lock ends with this block, and a slow client does
        // not hold up the waiters.
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
        if (const auto found = routes_.find(path); found != routes_.end()) reply = found->second;
      }
      changed_.notify_all();
      // Pages of the app come from another origin than this server, so without the allow-origin
      // header their fetch could not read the answer.
      const std::string head = fmt::format(
          "HTTP/1.0 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: *\r\n"
          "Connection: close\r\n\r\n",
          reply.content_type, reply.body.size());
      const std::string whole = head + reply.body;
      std::size_t sent = 0;
      // One write may take only part of the data, so the loop goes on from where the last one
      // stopped and gives up when the client is gone.
      while (sent < whole.size()) {
        const auto wrote = ::write(client, whole.data() + sent, whole.size() - sent);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Set by the thread that destroys the server and read by the server thread without the mutex,
  // hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `routes_` and `requests_`. It is mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
};

// One second of silence as 8 kHz mono 16-bit WAV.
std::string silent_wav() {
  const std::uint32_t samples = 8000;
  // Two bytes for each sample: 8000 samples make 16000 bytes of sound.
  const std::uint32_t data = samples * 2;
  std::string wav;
  // WAV numbers are little-endian whatever the machine, so the bytes are written one by one from
  // the lowest. 16000 is 0x3E80 and becomes 80 3E 00 00.
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto put16 = [&](std::uint16_t v) {
    wav.push_back(static_cast<char>(v & 0xff));
    wav.push_back(static_cast<char>(v >> 8));
  };
  wav += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header and 16000 of data
  // give 16036, in a file of 16044 bytes.
  put32(36 + data);
  wav += "WAVEfmt ";
  // The format block is 16 bytes long and holds, in order: PCM, one channel, 8000 samples a
  // second, 16000 bytes a second (8000 * 2), 2 bytes a frame and 16 bits a sample. The order and
  // the widths are fixed by the format.
  put32(16);
  put16(1);
  put16(1);
  put32(8000);
  put32(16000);
  put16(2);
  put16(16);
  wav += "data";
  put32(data);
  // Zero is silence for signed 16-bit samples.
  wav.append(data, '\0');
  return wav;
}

// Every page gets this helper first: `report(kind, value)` invokes "report".
constexpr std::string_view kReportScript = R"js(
  window.report = function (kind, value) {
    return window.__MELVRA_HOST__.invoke("report", { kind: kind, value: value === undefined ? null : value });
  };
)js";

// `head` comes before the report helper, so a script placed there runs first in the page. The body
// script is a module, which allows await at the top level. Scripts come in as arguments, so their
// braces are not read as format fields here.
std::string html_page(std::string_view body_script, std::string_view head = "") {
  return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\">{}<script>{}</script></head>"
                     "<body><script type=\"module\">{}</script></body></html>",
                     head, kReportScript, body_script);
}

// One call of the page's report(), with the label of the window that sent it. `value` is null when
// the page gave none.
struct Report {
  std::string window;
  std::string kind;
  Json value;
};

// A test fills the files and options first, then calls run(), which builds a backend and an app
// from them and collects what the pages report. After run() returns, the test checks `reports_`
// and whatever its own callbacks stored. Options, scope and handler are taken over when run()
// starts, so later changes do not reach an app that is already running.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    fs::create_directories(home_.path() / ".cache");
    options_.data_directory = home_.path() / "webview-data";
    options_.cache_directory = home_.path() / "webview-cache";
    options_.assets = [this](std::string_view path) -> std::optional<gtk::AppAsset> {
      std::lock_guard lock(mutex_);
      // Paths are noted before the lookup, so misses are recorded as well and a test can show that
      // a page was not asked for.
      asked_.emplace_back(path);
      const auto found = files_.find(std::string(path));
      if (found == files_.end()) return std::nullopt;
      return found->second;
    };
  }

  // The path needs its leading slash, because the web view asks for "/index.html" even when the
  // window declares "index.html". Call it before run(), as the asset callback reads the same map.
  // A second call for a path replaces the page.
  void page(std::string path, std::string html) {
    files_[std::move(path)] = gtk::AppAsset{Bytes(html.begin(), html.end()), "text/html"};
  }
  void script(std::string path, std::string js) {
    files_[std::move(path)] = gtk::AppAsset{Bytes(js.begin(), js.end()), "text/javascript"};
  }

  static WindowDeclaration window(std::string label, std::string url) {
    WindowDeclaration declaration;
    declaration.label = std::move(label);
    declaration.url = std::move(url);
    declaration.size = {480, 320};
    return declaration;
  }

  // Runs the app until `done` says so from inside the report handler (or
  // `body` exits), failing after a generous time limit. `on_report` runs on
  // the main thread for each report and returns true once the test has seen
  // enough.
  int run(std::vector<WindowDeclaration> windows, std::function<bool(const AppHandle&, const Report&)> on_report,
          std::function<void(const AppHandle&)> body = {}, Builder builder = {}) {
    // Every run gets a new backend, so a test can call run() more than once with changed pages or
    // options.
    auto created = gtk::GtkBackend::create(options_);
    if (!created) {
      ADD_FAILURE() << created.error();
      return -1;
    }
    // Kept in the fixture so that callbacks of the test can inspect the backend while the app is
    // running.
    backend_ = *created;
    Context context;
    context.identifier = "test.gtk.pages";
    context.windows = std::move(windows);
    context.app_commands = {"report", "echo", "bytes", "fail", "stream"};
    context.asset_scope = asset_scope_;
    // The test's own handler is moved into this lambda, so it serves one run and has to be set
    // again before another.
    builder.invoke_handler([this, on_report, user = std::move(handler_)](const AppHandle& app, Invoke invoke) {
      // Anything but "report" goes to the test's handler. False means that nobody took the
      // command, and the page's promise is then rejected.
      if (invoke.command != "report") return user ? user(app, std::move(invoke)) : false;
      const Json& args = *invoke.args();
      Report report{invoke.window, args.value("kind", ""), args.value("value", Json())};
      // The report is stored and answered before the test sees it, so `on_report` finds it in
      // `reports_`, and an exit from there does not leave this call without its answer.
      reports_.push_back(report);
      invoke.resolver.resolve(nullptr);
      if (on_report && on_report(app, report)) app.exit(0);
      return true;
    });
    // `body` runs during setup, where the declared windows can already be looked up. Listeners
    // added there are in place before a page reports.
    builder.setup([body = std::move(body)](const AppHandle& app) -> Result<> {
      if (body) body(app);
      return {};
    });
    auto app = builder.build(std::move(context), backend_);
    if (!app) {
      ADD_FAILURE() << app.error();
      return -1;
    }
    // 124 is the code checked for a run that hit its time limit. The extra check gives that case a
    // clear message, while the caller still compares the code with 0.
    const int code = test::run_within(*app, 60s);
    EXPECT_NE(code, 124) << "the pages did not finish in time";
    return code;
  }

  // Copies the matching reports in the order in which they arrived.
  std::vector<Report> of_kind(std::string_view kind) const {
    std::vector<Report> out;
    for (const auto& report : reports_) {
      if (report.kind == kind) out.push_back(report);
    }
    return out;
  }

  test::TempHome home_;
  gtk::Options options_;
  std::vector<std::string> asset_scope_;
  std::mutex mutex_;
  std::map<std::string, gtk::AppAsset> files_;
  std::vector<std::string> asked_;
  InvokeHandler handler_;
  std::shared_ptr<gtk::GtkBackend> backend_;
  // Reports pile up over several runs in one test, so a test that loops has to clear them between
  // runs.
  std::vector<Report> reports_;
};

TEST_F(Pages, ThePageApiExistsBeforeTheFirstModuleAndThePageIsASecureContext) {
  page("/index.html", html_page(R"js(
      import { twice } from "./util.js";
      report("start", {
        before: window.__seenFirst,
        host: typeof window.__MELVRA_HOST__,
        keys: Object.keys(window.__MELVRA_HOST__).sort(),
        origin: location.origin,
        secure: window.isSecureContext,
        uuid: typeof crypto.randomUUID === "function" && crypto.randomUUID().length === 36,
        replaced: (function () { try { window.__MELVRA_HOST__ = null; } catch (e) {} return typeof window.__MELVRA_HOST__; })(),
        twice: twice(21),
      });
    )js", "<script>window.__seenFirst = typeof window.__MELVRA_HOST__;</script>"));
  // Browsers refuse a module that is not served with a JavaScript type, so this goes through
  // script() and not page().
  script("/util.js", "export function twice(x) { return 2 * x; }");
  const int code = run({window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "start"; });
  EXPECT_EQ(code, 0);
  const auto start = of_kind("start");
  ASSERT_EQ(start.size(), 1U);
  const Json& v = start[0].value;
  // `before` was read by an inline script in the head, ahead of the helper and the module, so
  // "object" here means the API was there before any script of the page ran.
  EXPECT_EQ(v["before"], "object");
  EXPECT_EQ(v["host"], "object");
  // The page sorts the names before it reports them, so the comparison does not hang on the order
  // in which they were defined.
  EXPECT_EQ(v["keys"], (Json{"Channel", "emit", "invoke", "listen"}));
  EXPECT_EQ(v["origin"], "melvra-app://localhost");
  EXPECT_EQ(v["secure"], true);
  EXPECT_EQ(v["uuid"], true);
  EXPECT_EQ(v["replaced"], "object") << "the page API cannot be replaced";
  // twice(21) returns 42 only if the import of `util.js` was resolved and run.
  EXPECT_EQ(v["twice"], 42) << "same-origin module imports load";
  EXPECT_EQ(start[0].window, "main");
}

TEST_F(Pages, InvokesCarryJsonAndBytesBothWaysAndRejectWithTheErrorText) {
  page("/index.html", html_page(R"js(
      const host = window.__MELVRA_HOST__;
      const out = {};
      out.echo = await host.invoke("echo", { value: { text: "héllo ✓", list: [1, 2.5, null, true] } });
      out.noArgs = await host.invoke("echo");
      out.bytes = await host.invoke("bytes", new Uint8Array([0, 1, 2, 255]));
      out.buffer = await host.invoke("bytes", new Uint8Array([7, 7]).buffer);
      out.ordered = await host.invoke("echo", { ordered: true });
      for (const [name, args] of [["fail", {}], ["nope", {}], ["plugin:fs|read_file", {}]]) {
        try { await host.invoke(name, args); out[name] = "resolved"; } catch (e) { out[name] = e; }
      }
      report("done", out);
    )js"));
  std::vector<std::string> windows;
  handler_ = [&](const AppHandle&, Invoke invoke) {
    // Notes who each command came from, as window, web view and kind of origin, so that the check
    // at the end covers all the calls that reached this handler.
    windows.push_back(invoke.window + "/" + invoke.webview + "/" + (invoke.origin.is_app() ? "app" : "remote"));
    if (invoke.command == "echo") {
      const Json& args = *invoke.args();
      if (args.contains("ordered")) {
        // Goes through the resolver's ordered variant with "zeta" ahead of "alpha". The check
        // below compares by key, so it proves the values and not their order.
        OrderedJson record;
        record["zeta"] = 1;
        record["alpha"] = 2;
        invoke.resolver.resolve_ordered(record);
      } else {
        // The call without arguments has no "value" key and gets the text instead, which the page
        // stores as `noArgs`.
        invoke.resolver.resolve(args.contains("value") ? args["value"] : Json("no arguments"));
      }
      return true;
    }
    if (invoke.command == "bytes") {
      // raw() is null when the invoke did not bring a byte body. The page sends a typed array once
      // and a bare buffer once, and both have to arrive here as bytes.
      const Bytes* raw = invoke.raw();
      if (raw == nullptr) {
        invoke.resolver.reject("expected bytes");
      } else {
        invoke.resolver.resolve({{"size", raw->size()}, {"base64", core::base64_encode(std::span<const std::uint8_t>(*raw))}});
      }
      return true;
    }
    if (invoke.command == "fail") {
      // The resolver is copied into the thread, so the answer comes after this handler has
      // returned and from a thread other than the main one.
      std::thread([resolver = invoke.resolver] { resolver.reject("it failed on a worker"); }).detach();
      return true;
    }
    return false;
  };
  const int code = run({window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "done"; });
  EXPECT_EQ(code, 0);
  const auto done = of_kind("done");
  ASSERT_EQ(done.size(), 1U);
  const Json& v = done[0].value;
  EXPECT_EQ(v["echo"], (Json{{"text", "héllo ✓"}, {"list", {1, 2.5, nullptr, true}}}));
  EXPECT_EQ(v["noArgs"], "no arguments");
  // The bytes 00 01 02 FF give "AAEC" for the first three and "/w==" for the last, so both the
  // zero and the high byte came through.
  EXPECT_EQ(v["bytes"], (Json{{"size", 4}, {"base64", "AAEC/w=="}}));
  EXPECT_EQ(v["buffer"], (Json{{"size", 2}, {"base64", "Bwc="}}));
  EXPECT_EQ(v["ordered"], (Json{{"zeta", 1}, {"alpha", 2}}));
  EXPECT_EQ(v["fail"], "it failed on a worker");
  // The two refusals differ: this command reached the handler and was not taken, while the plugin
  // command is turned down by the access list.
  EXPECT_EQ(v["nope"], "Command nope not found");
  EXPECT_EQ(v["plugin:fs|read_file"], "Command plugin:fs|read_file not allowed by ACL");
  ASSERT_FALSE(windows.empty());
  for (const auto& seen : windows) EXPECT_EQ(seen, "main/main/app");
}

TEST_F(Pages, EventsReachEveryWindowOrOneAndPageEmitsReachNativeAndOtherPages) {
  // The page drops its "gone" listener at once and reports "ready" after its other listeners are
  // registered. "end" is the signal to send back everything heard so far.
  const std::string_view listener = R"js(
      const host = window.__MELVRA_HOST__;
      const heard = [];
      const stop = host.listen("gone", () => heard.push("gone"));
      stop();
      host.listen("ping", (e) => heard.push("ping:" + JSON.stringify(e.payload)));
      host.listen("only", (e) => heard.push("only:" + e.payload));
      host.listen("from-page", (e) => heard.push("from-page:" + e.payload));
      host.listen("end", () => report("heard", heard));
      await report("ready");
    )js";
  page("/index.html", html_page(listener));
  page("/second.html", html_page(std::string(listener) + R"js(
      if (false) {}
    )js"));
  int ready = 0;
  std::vector<std::string> native;
  int heard = 0;
  const int code = run(
      {window("main", "index.html"), window("second", "second.html")},
      [&](const AppHandle& app, const Report& r) {
        // Nothing is sent until both pages are listening. The counter sits behind the kind check,
        // so only "ready" reports raise it.
        if (r.kind == "ready" && ++ready == 2) {
          EXPECT_TRUE(app.emit("gone", 0));
          EXPECT_TRUE(app.emit("ping", Json{{"n", 1}}));
          EXPECT_TRUE(app.emit_to("second", "only", "for second"));
          // As a page's emit: native listeners and every page hear it.
          static_cast<EngineHost&>(app.core()).on_page_event(Event{"from-page", "x", "*"});
          // Sent last on purpose: events arrive in order, so a page that hears "end" has already
          // heard the others meant for it.
          EXPECT_TRUE(app.emit("end"));
        }
        // The run ends with the second "heard" report, one from each window.
        return r.kind == "heard" && ++heard == 2;
      },
      [&](const AppHandle& app) {
        app.listen("from-page", [&](const Event& e) { native.push_back(e.name + ":" + e.payload.dump()); });
      });
  EXPECT_EQ(code, 0);
  std::map<std::string, Json> by_window;
  for (const auto& r : of_kind("heard")) by_window[r.window] = r.value;
  // The main window lacks "only", which was addressed to the second window, and neither list holds
  // "gone".
  EXPECT_EQ(by_window["main"], (Json{"ping:{\"n\":1}", "from-page:x"}));
  EXPECT_EQ(by_window["second"], (Json{"ping:{\"n\":1}", "only:for second", "from-page:x"}));
  // dump() writes the payload as JSON, so the string x keeps its quotes.
  EXPECT_EQ(native, (std::vector<std::string>{"from-page:\"x\""}));
}

TEST_F(Pages, APageEmitGoesToNativeListenersAndEveryPage) {
  // The page listens for the very event it emits, so its report shows that the sender hears its
  // own event too.
  page("/index.html", html_page(R"js(
      const host = window.__MELVRA_HOST__;
      host.listen("settings-changed", (e) => report("heard", e.payload));
      await host.emit("settings-changed", { volume: 0.5 });
    )js"));
  std::vector<Json> native;
  const int code = run(
      {window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "heard"; },
      [&](const AppHandle& app) { app.listen("settings-changed", [&](const Event& e) { native.push_back(e.payload); }); });
  EXPECT_EQ(code, 0);
  // The native listener was added during setup, and exactly one entry shows that the event reached
  // it once.
  EXPECT_EQ(native, (std::vector<Json>{{{"volume", 0.5}}}));
  ASSERT_EQ(of_kind("heard").size(), 1U);
  EXPECT_EQ(of_kind("heard")[0].value, (Json{{"volume", 0.5}}));
}

TEST_F(Pages, ChannelMessagesArriveInOrderAsTextJsonAndBytes) {
  // The page sorts messages by their JavaScript type and reports the whole list when "end" comes,
  // so a message that was lost, doubled or out of order changes the list.
  page("/index.html", html_page(R"js(
      const host = window.__MELVRA_HOST__;
      const got = [];
      const channel = new host.Channel((message) => {
        if (message instanceof Uint8Array) got.push("bytes:" + Array.from(message).join(","));
        else if (typeof message === "string") got.push(message);
        else got.push("json:" + JSON.stringify(message));
        if (message === "end") report("messages", got);
      });
      await host.invoke("stream", { onEvent: channel });
    )js"));
  handler_ = [](const AppHandle&, Invoke invoke) {
    // Finds the channel that the page passed under this argument name. If there is none, the page
    // gets the error text as a rejection.
    auto channel = invoke.channel("onEvent");
    if (!channel) {
      invoke.resolver.reject(channel.error());
      return true;
    }
    // From a worker, as the realtime session and streaming requests send.
    std::thread([channel = *channel, resolver = invoke.resolver] {
      // Forty quick messages give a wrong order the chance to show. The bytes, the JSON object and
      // the closing text follow on the same channel, so the order is checked across kinds as well.
      for (int i = 0; i < 40; ++i) (void)channel.send(fmt::format("m{}", i));
      (void)channel.send(Bytes{0, 128, 255});
      (void)channel.send(Json{{"k", "v"}});
      (void)channel.send(std::string("end"));
      resolver.resolve(nullptr);
    }).detach();
    return true;
  };
  const int code = run({window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "messages"; });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(of_kind("messages").size(), 1U);
  // Builds the same 43 entries the page should have: m0 to m39, the bytes, the object and "end".
  Json expected = Json::array();
  for (int i = 0; i < 40; ++i) expected.push_back(fmt::format("m{}", i));
  expected.push_back("bytes:0,128,255");
  expected.push_back("json:{\"k\":\"v\"}");
  expected.push_back("end");
  EXPECT_EQ(of_kind("messages")[0].value, expected);
}

TEST_F(Pages, BridgeFetchesReachTheHostWithMethodHeadersAndBody) {
  page("/index.html", html_page(R"js(
      const response = await fetch("melvra-request://localhost/request", {
        method: "POST",
        headers: { "Content-Type": "application/x-protobuf", "X-Melvra-Route": "/users/me?x=1", "X-Request-Id": "r-1" },
        body: new Uint8Array([1, 2, 3, 0, 250]),
      });
      const bytes = new Uint8Array(await response.arrayBuffer());
      report("answer", { status: response.status, type: response.headers.get("content-type"),
                         id: response.headers.get("x-request-id"), body: Array.from(bytes) });
    )js"));
  SchemeRequest seen;
  Builder builder;
  // The scheme belongs to this one app, so the builder that registers it is handed to run() below.
  builder.register_asynchronous_uri_scheme_protocol(
      "melvra-request", [&](const AppHandle&, SchemeRequest request, SchemeResponder responder) {
        seen = request;
        // The answer is given from a worker after the handler has returned. The page's origin
        // differs from the scheme's, so the response has to allow that origin and expose
        // `x-request-id`, or the page could not read them.
        std::thread([responder] {
          responder.respond({201,
                             {{"Content-Type", "application/x-protobuf"},
                              {"Access-Control-Allow-Origin", "melvra-app://localhost"},
                              {"Access-Control-Expose-Headers", "content-type, x-request-id"},
                              {"X-Request-Id", "r-1"}},
                             {9, 8, 7}});
        }).detach();
      });
  const int code = run(
      {window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "answer"; }, {},
      std::move(builder));
  EXPECT_EQ(code, 0);
  // `seen` was filled while the app ran and is read after the loop has ended.
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.url, "melvra-request://localhost/request");
  EXPECT_EQ(seen.body, (Bytes{1, 2, 3, 0, 250}));
  // The page wrote "X-Melvra-Route", and the lookup uses lower case, so this also shows that the
  // spelling of a header name does not matter. Each header is checked for null before it is read.
  ASSERT_NE(seen.header("x-melvra-route"), nullptr);
  EXPECT_EQ(*seen.header("x-melvra-route"), "/users/me?x=1");
  ASSERT_NE(seen.header("origin"), nullptr);
  EXPECT_EQ(*seen.header("origin"), "melvra-app://localhost");
  ASSERT_NE(seen.header("content-type"), nullptr);
  EXPECT_EQ(*seen.header("content-type"), "application/x-protobuf");
  EXPECT_EQ(seen.webview, "main");
  EXPECT_TRUE(seen.origin.is_app());
  ASSERT_EQ(of_kind("answer").size(), 1U);
  EXPECT_EQ(of_kind("answer")[0].value,
            (Json{{"status", 201}, {"type", "application/x-protobuf"}, {"id", "r-1"}, {"body", {9, 8, 7}}}));
}

TEST_F(Pages, RemotePagesGetNoPageApiNoIpcNoEventsAndNoCamera) {
  LoopbackServer server;
  // Mock devices make sure there is a microphone to ask for, so a failure on the remote page comes
  // from the refused permission and not from missing hardware.
  options_.mock_capture_devices = true;
  // The remote page plants its own `__MELVRA_HOST__` to catch events, forges
  // an IPC call and asks for the microphone; it reports to its own server.
  server.route("/remote.html", {"text/html", R"html(<!doctype html><script>
      const api = typeof window.__MELVRA_HOST__;
      window.heard = 0;
      window.__MELVRA_HOST__ = { _event: function () { window.heard++; }, _channel: function () { window.heard++; } };
      (async () => {
        let ipc = "sent";
        try {
          const r = await fetch("melvra-ipc://localhost/report", { method: "POST", body: '{"kind":"forged"}',
                                                                   headers: { "Content-Type": "application/json" } });
          ipc = "status-" + r.status;
        } catch (e) { ipc = "refused"; }
        let media = "granted";
        try { await navigator.mediaDevices.getUserMedia({ audio: true }); } catch (e) { media = e.name; }
        await fetch("/done?api=" + api + "&ipc=" + ipc + "&media=" + media);
      })();
    </script>)html"});
  // The app's own page is the control: it hears "probe", which shows that the event was really
  // sent out while the remote page heard nothing.
  page("/index.html", html_page(R"js(
      window.__MELVRA_HOST__.listen("probe", () => report("app-heard"));
      await report("ready");
    )js"));
  std::vector<std::string> invoked;
  Json remote_decisions;
  const int code = run(
      {window("main", "index.html"), window("remote", server.origin() + "/remote.html")},
      [&](const AppHandle& app, const Report& r) {
        invoked.push_back(r.window + ":" + r.kind);
        if (r.kind == "ready") {
          // The wait happens on a worker, because blocking the main thread would stop the loop
          // that the remote page needs to get its request out.
          std::thread([&server, app] {
            const auto done = server.wait_for("/done");
            EXPECT_TRUE(done.has_value());
            (void)app.emit("probe");
          }).detach();
        }
        if (r.kind == "app-heard") {
          // Read while the remote window still exists, and after its request for the microphone
          // has been settled.
          remote_decisions = backend_->media_decisions("remote");
          // The event went out to every window; ask the remote page whether it
          // heard anything, after the event's script would have run.
          (void)app.window("remote")->webview()->eval("fetch('/after?heard=' + window.heard);", {});
          std::thread([&server, app] {
            EXPECT_TRUE(server.wait_for("/after").has_value());
            app.exit(0);
          }).detach();
        }
        // This handler does not end the run itself. The exit comes from the worker, once the
        // remote page has sent its count.
        return false;
      });
  EXPECT_EQ(code, 0);
  // The request arrived during the run, so a zero timeout is enough to fetch the line from the
  // record.
  const auto done = server.wait_for("/done", 0s);
  ASSERT_TRUE(done.has_value());
  // The page looked at the type before it planted its own object, so "undefined" means that the
  // app put nothing there.
  EXPECT_NE(done->find("api=undefined"), std::string::npos) << *done;
  EXPECT_NE(done->find("ipc=refused"), std::string::npos) << *done;
  EXPECT_NE(done->find("media=NotAllowedError"), std::string::npos) << *done;
  const auto after = server.wait_for("/after", 0s);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->find("heard=0"), std::string::npos) << *after;
  // The list is compared whole, so the forged "report" call would show up as an extra entry.
  EXPECT_EQ(invoked, (std::vector<std::string>{"main:ready", "main:app-heard"})) << "no invoke from the remote page";
  // There is one decision because the page asked once. It has to name the page that asked and say
  // that it was refused.
  ASSERT_EQ(remote_decisions.size(), 1U) << remote_decisions;
  EXPECT_EQ(remote_decisions[0]["granted"], false);
  EXPECT_EQ(remote_decisions[0]["url"], server.origin() + "/remote.html");
}

TEST_F(Pages, CameraAndMicrophoneAreGrantedToTheAppsOwnPages) {
  options_.mock_capture_devices = true;
  page("/index.html", html_page(R"js(
      try {
        const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
        report("media", stream.getAudioTracks().length);
      } catch (e) { report("media", e.name); }
    )js"));
  Json decisions;
  const int code = run({window("main", "index.html")}, [&](const AppHandle&, const Report& r) {
    // Fetched inside the report handler, while the window and its record are still there.
    decisions = backend_->media_decisions("main");
    return r.kind == "media";
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(of_kind("media").size(), 1U);
  // 1 is the number of audio tracks. On a refusal the page reports the name of the error instead,
  // so this comparison would fail.
  EXPECT_EQ(of_kind("media")[0].value, 1);
  ASSERT_TRUE(decisions.is_array());
  ASSERT_FALSE(decisions.empty());
  for (const auto& decision : decisions) EXPECT_EQ(decision["granted"], true) << decisions;
}

// A file outside the scope and a missing file inside it answer differently,
// and the refusal names the folders the page may read; a file the user
// picked is served although no scope folder holds it.
TEST_F(Pages, LocalFilesAreServedOnlyFromInsideTheAssetScope) {
  // The files form three groups: one inside the scope, two outside it, and a link that lies inside
  // but points out.
  const fs::path scope = home_.path() / "melvra";
  fs::create_directories(scope / "covers");
  std::ofstream(scope / "covers" / "a b.txt") << "inside";
  std::ofstream(home_.path() / "secret.txt") << "outside";
  std::ofstream(home_.path() / "picked.txt") << "picked";
  // The name of this link is inside the scope and its target is not, so the check has to follow
  // links before it decides.
  fs::create_symlink(home_.path() / "secret.txt", scope / "covers" / "escape.txt");
  // `$HOME` must expand to the temporary home, because the refusals below are expected to name
  // this very folder.
  asset_scope_ = {"$HOME/melvra/**"};
  // The folder path is absolute, so its first slash directly follows the host.
  const std::string base = "melvra-asset://localhost" + (scope / "covers").string();
  // The script passes through fmt::format, hence the doubled braces. The slashes of the climbing
  // names are written as %2F so that the URL parser does not resolve the dots before the request
  // reaches the host.
  page("/index.html", html_page(fmt::format(R"js(
      const out = {{}};
      const names = ["a%20b.txt", "escape.txt", "..%2F..%2Fsecret.txt", "..%2F..%2Fmissing.txt", "missing.txt",
                     "..%2F..%2Fpicked.txt"];
      for (const name of names) {{
        try {{
          const r = await fetch("{}/" + name);
          out[name] = r.status + ":" + (r.ok ? await r.text() : JSON.stringify(await r.json()));
        }} catch (e) {{ out[name] = "error " + e; }}
      }}
      report("files", out);
    )js", base)));
  const int code = run({window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "files"; },
                       [this](const AppHandle& app) { app.asset_scope().allow_file(home_.path() / "picked.txt"); });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(of_kind("files").size(), 1U);
  // The page turns the error body back into text with sorted keys, which is why "error" comes
  // before "folders" and "status". The doubled braces become single ones, and the scope is named
  // without its pattern.
  const std::string outside = fmt::format(R"(403:{{"error":"outside the asset scope","folders":["{}"],"status":403}})",
                                          scope.string());
  const Json files = of_kind("files")[0].value;
  ASSERT_TRUE(files.is_object()) << files.dump();
  // Results are stored under the names as the page wrote them, so the key keeps its %20 although
  // the file name has a space.
  EXPECT_EQ(files.value("a%20b.txt", ""), "200:inside") << files.dump();
  EXPECT_EQ(files["escape.txt"], outside);
  EXPECT_EQ(files["..%2F..%2Fsecret.txt"], outside);
  EXPECT_EQ(files["..%2F..%2Fmissing.txt"], outside) << "outside the scope, existence is not told";
  // Inside the scope the page may know that a file is missing, so this is a 404 where the same
  // question outside gives a 403.
  EXPECT_TRUE(files["missing.txt"].get<std::string>().starts_with(R"(404:{"error":"not found)")) << files;
  EXPECT_EQ(files["..%2F..%2Fpicked.txt"], "200:picked");
}

TEST_F(Pages, ScriptsWaitForTheFirstPageAndTheNavigationHookCanRefuse) {
  // The refused navigation leaves this page alive, so its timer still fires 200 ms later and moves
  // on to the next page.
  page("/index.html", html_page(R"js(
      await report("loaded");
      location.href = "melvra-app://localhost/forbidden.html";
      setTimeout(() => { location.href = "melvra-app://localhost/next.html"; }, 200);
    )js"));
  page("/next.html", html_page(R"js( report("next"); )js"));
  page("/forbidden.html", html_page(R"js( report("forbidden"); )js"));
  Builder builder;
  std::vector<std::string> navigations;
  Plugin guard;
  guard.name = "guard";
  guard.on_navigation = [&](const AppHandle&, const std::string& webview, const std::string& url) {
    navigations.push_back(webview + " " + url);
    // False refuses the navigation, true lets it go ahead. Each URL is noted first, so refused
    // ones are in the list too.
    return url.find("forbidden") == std::string::npos;
  };
  builder.plugin(std::move(guard));
  // Starts as a failure, so the check below fails if the callback is not called at all.
  Result<> eval_outcome = std::unexpected(std::string("not run"));
  const int code = run(
      {window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "next"; },
      [&](const AppHandle& app) {
        // Given before the page exists: it must run in the page, not be lost.
        EXPECT_TRUE(app.window("main")->webview()->eval(
            "window.__MELVRA_HOST__.invoke('report', { kind: 'early', value: location.pathname });",
            [&](Result<> outcome) { eval_outcome = outcome; }));
      },
      std::move(builder));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(eval_outcome) << eval_outcome.error();
  ASSERT_EQ(of_kind("early").size(), 1U);
  // The path shows that the early script ran in the first real page and not in an empty document
  // before it.
  EXPECT_EQ(of_kind("early")[0].value, "/index.html");
  EXPECT_TRUE(of_kind("forbidden").empty());
  EXPECT_EQ(std::ranges::count(asked_, "/forbidden.html"), 0) << "a refused page is never requested";
  // The hook was asked about the forbidden page, so the page stayed away because it was refused
  // and not because nobody tried to open it.
  EXPECT_NE(std::ranges::find(navigations, "main melvra-app://localhost/forbidden.html"), navigations.end());
}

TEST_F(Pages, AutoplayFollowsTheBrowserSwitch) {
  LoopbackServer server;
  server.route("/silence.wav", {"audio/wav", silent_wav()});
  // Two runs in one fixture: the first with the switch, the second without it, where the engine's
  // own rule must hold.
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    // Without this the second pass would find two "play" reports and fail the size check.
    reports_.clear();
    // Replaces the page of the pass before. The script is formatted here to insert the server's
    // address, so its braces are doubled.
    page("/index.html", html_page(fmt::format(R"js(
        const audio = new Audio("{}/silence.wav");
        try {{ await audio.play(); report("play", "playing"); }} catch (e) {{ report("play", e.name); }}
      )js", server.origin())));
    WindowDeclaration main = window("main", "index.html");
    // The switch is set on the window and not in the backend options, so it is the window's own
    // arguments that are tested here.
    if (allowed) main.additional_browser_args = "--app-name=Melvra --autoplay-policy=no-user-gesture-required";
    const int code = run({main}, [](const AppHandle&, const Report& r) { return r.kind == "play"; });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(of_kind("play").size(), 1U);
    // play() is rejected with this error name when a page starts sound without a user gesture.
    EXPECT_EQ(of_kind("play")[0].value, allowed ? "playing" : "NotAllowedError");
  }
}

TEST_F(Pages, TheProxySwitchSendsPageRequestsThroughTheProxyButNotLoopback) {
  LoopbackServer proxy;
  // The host `music.example` uses a reserved name that has no real server, so this text can reach
  // the page only through the proxy.
  proxy.route("/through", {"text/plain", "via proxy"});
  options_.browser_args = fmt::format("--proxy-server={}", proxy.origin());
  page("/index.html", html_page(R"js(
      let text;
      try { text = await (await fetch("http://music.example/through")).text(); } catch (e) { text = "error " + e; }
      report("proxied", text);
    )js"));
  const int code = run({window("main", "index.html")}, [](const AppHandle&, const Report& r) { return r.kind == "proxied"; });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(of_kind("proxied").size(), 1U);
  EXPECT_EQ(of_kind("proxied")[0].value, "via proxy");
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  // A client that talks to a proxy puts the whole URL in the request line. The record keeps that
  // line as it came, while the route was found by the path alone.
  EXPECT_EQ(requests[0], "GET http://music.example/through HTTP/1.1");
}

TEST_F(Pages, WindowsFollowTheirDeclarations) {
  page("/index.html", html_page("report('ready');"));
  WindowDeclaration main = window("main", "index.html");
  main.title = "Melvra";
  main.size = {1300, 828};
  main.min_size = Size{900, 600};
  main.decorations = false;
  main.transparent = true;
  // The overlay takes the opposite of the main window on most points, so a setting applied to the
  // wrong window would show.
  WindowDeclaration overlay = window("overlay", "index.html");
  overlay.size = {360, 76};
  overlay.center = true;
  overlay.resizable = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.decorations = false;
  Json state;
  std::vector<Size> resized;
  int ready = 0;
  const int code = run(
      {main, overlay},
      [&](const AppHandle& app, const Report& r) {
        // The resize waits for both pages. The first "ready" makes the counter 1 and returns, the
        // second makes it 2 and goes on.
        if (r.kind != "ready" || ++ready < 2) return false;
        // Below the minimum: GTK keeps the window at its minimum size.
        EXPECT_TRUE(app.window("main")->set_size({500, 300}));
        return false;
      },
      [&](const AppHandle& app) {
        // Added during setup, so it is in place long before the resize that both pages wait for.
        app.window("main")->on_event([&, app](const WindowEvent& event) {
          if (const auto* r = std::get_if<WindowEvent::Resized>(&event.kind)) {
            resized.push_back(r->size);
            // Other sizes may be reported on the way, so the state is taken only at the minimum
            // size, while both windows are still open. This is also where the run ends.
            if (r->size == Size{900, 600}) {
              state = backend_->inspect("windows");
              app.exit(0);
            }
          }
        });
      });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(state.is_object()) << "no resize to the minimum size was seen";
  const Json& m = state["main"];
  EXPECT_EQ(m["title"], "Melvra");
  EXPECT_EQ(m["min_size"], (Json{{"width", 900}, {"height", 600}}));
  // 500 by 300 was asked for, and the minimum of 900 by 600 is what the window has.
  EXPECT_EQ(m["size"], (Json{{"width", 900}, {"height", 600}}));
  EXPECT_EQ(m["decorated"], false);
  // The main window is declared transparent and needs a visual with an alpha channel. The overlay
  // is not, and is expected to have none.
  EXPECT_EQ(m["rgba_visual"], true);
  EXPECT_EQ(m["always_on_top"], false);
  const Json& o = state["overlay"];
  EXPECT_EQ(o["size"], (Json{{"width", 360}, {"height", 76}}));
  EXPECT_EQ(o["resizable"], false);
  EXPECT_EQ(o["always_on_top"], true);
  EXPECT_EQ(o["skip_taskbar"], true);
  EXPECT_EQ(o["rgba_visual"], false);
  // A window left in the corner would sit at 0, so a positive value on both axes shows that it was
  // moved towards the middle.
  EXPECT_GT(o["position"]["x"].get<int>(), 0) << "centred on the screen";
  EXPECT_GT(o["position"]["y"].get<int>(), 0) << "centred on the screen";
}

TEST_F(Pages, TrayMenusReachTheHandlerAndFollowChanges) {
  page("/index.html", html_page(""));
  std::vector<std::string> clicked;
  Json before;
  Json after;
  Result<> disabled;
  // No report is awaited: everything happens during setup, and the body calls exit at its end.
  const int code = run({window("main", "index.html")}, {}, [&](const AppHandle& app) {
    TrayDeclaration declaration;
    // Two by two pixels with four bytes each make the 16 bytes that the icon needs.
    declaration.icon = Icon{2, 2, Bytes(16, 0xff)};
    declaration.tooltip = "Melvra";
    declaration.menu.items = {*app.menu_item("show", "Show", true, std::nullopt),
                              *app.menu_item("quit", "Quit", true, std::nullopt)};
    declaration.on_menu = [&](const AppHandle&, const std::string& id) { clicked.push_back(id); };
    auto tray = app.build_tray(std::move(declaration));
    // In a lambda this returns from the lambda alone, so a failure here also skips the exit below.
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE(backend_->activate_tray_item(0, "quit"));
    // Taken before the menu and the tooltip change, to be compared with the state after.
    before = backend_->inspect("tray");
    EXPECT_TRUE((*tray)->set_menu(Menu{{{"pause", "Pause", false, std::nullopt}}}));
    EXPECT_TRUE((*tray)->set_tooltip("Playing"));
    // The item exists but is disabled, so activating it must fail. The result starts out as a
    // success, which means the check at the end depends on this call.
    disabled = backend_->activate_tray_item(0, "pause");
    EXPECT_FALSE(backend_->activate_tray_item(0, "quit")) << "the old menu is gone";
    after = backend_->inspect("tray");
    TrayDeclaration broken;
    // Four by four pixels would need 64 bytes and there are 3, so the tray must be refused.
    broken.icon = Icon{4, 4, Bytes(3, 0)};
    EXPECT_FALSE(app.build_tray(std::move(broken)));
    app.exit(0);
  });
  EXPECT_EQ(code, 0);
  // One click from the first menu, and none from the disabled item or from the menu that was
  // replaced.
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit"}));
  EXPECT_FALSE(disabled);
  ASSERT_EQ(before.size(), 1U);
  EXPECT_EQ(before[0]["tooltip"], "Melvra");
  EXPECT_EQ(before[0]["menu"].size(), 2U);
  EXPECT_EQ(after[0]["tooltip"], "Playing");
  // The title was not set by the test, so it has to follow the tooltip.
  EXPECT_EQ(after[0]["title"], "Playing");
  EXPECT_EQ(after[0]["menu"], (Json{{{"id", "pause"}, {"label", "Pause"}, {"enabled", false}}}));
}

TEST_F(Pages, SavesAScreenshotOfTheMainWindow) {
  // The page reports after two animation frames, because the first callback runs before its frame
  // is drawn and the second only after that frame was handled.
  page("/index.html", html_page(R"js(
      document.body.style.margin = "0";
      document.body.innerHTML = `
        <div style="height:48px;background:#1d1f2b;color:#fff;font:600 18px sans-serif;display:flex;align-items:center;padding:0 16px">Melvra</div>
        <div style="display:flex;gap:16px;padding:24px;background:#f3f3f7;height:400px">
          <div style="width:160px;height:160px;border-radius:12px;background:linear-gradient(135deg,#ff5f6d,#ffc371)"></div>
          <div style="font:16px sans-serif;color:#222">Now playing<br><b>Test Track</b><br>Test Artist</div>
        </div>`;
      requestAnimationFrame(() => requestAnimationFrame(() => report("painted")));
    )js"));
  WindowDeclaration main = window("main", "index.html");
  main.size = {640, 400};
  // Without decorations the size of the picture can be compared with the declared size.
  main.decorations = false;
  const fs::path png = fs::path(MELVRA_TEST_OUTPUT_DIR) / "gtk-main-window.png";
  // An image left by an earlier run could otherwise pass for a new one. A missing file is not an
  // error here.
  fs::remove(png);
  Result<> saved = std::unexpected(std::string("not saved"));
  const int code = run({main}, [&](const AppHandle& app, const Report& r) {
    if (r.kind != "painted") return false;
    // The picture is saved later and the callback ends the run, so the handler returns false to
    // keep the loop going until then.
    auto started = backend_->save_snapshot("main", png, [&, app](Result<> outcome) {
      saved = outcome;
      app.exit(0);
    });
    EXPECT_TRUE(started);
    return false;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(saved) << saved.error();
  const std::string bytes = test::read_file(png);
  // The first 24 bytes hold what is read below: 8 of signature, 4 of chunk length, 4 of chunk
  // type, and 4 each for width and height.
  ASSERT_GT(bytes.size(), 24U);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG stores numbers with the highest byte first: 640 is 00 00 02 80. The cast to unsigned char
  // keeps a byte above 127 from turning into a negative number before the shift.
  const auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  // The width starts at byte 16 and the height at byte 20, right after the signature, the length
  // and the type of the first chunk.
  EXPECT_EQ(be32(16), 640U);
  EXPECT_EQ(be32(20), 400U);
}

}  // namespace
}  // namespace melvra::fw
