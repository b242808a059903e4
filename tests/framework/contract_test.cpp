// The framework's contract, run against every engine back end: what the
// application relies on, whichever engine carries it out.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <optional>
#include <thread>

#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "support/eventually.h"
#include "support/model_app.h"
#ifdef MELVRA_CONTRACT_GTK
#include "framework/gtk/gtk_backend.h"
#include "support/temp_home.h"
#endif

namespace melvra::fw {
namespace {

// Runs one suite of behaviour tests against the engine that the build selects, and a few further
// tests against the model engine alone. A Contract test prepares a Builder and gives run_app a
// body, which works on the main thread through the AppHandle or plays the engine's part by calling
// EngineHost directly. The loop runs until exit is called, so the test has to arrange that, often
// from a posted task or from a thread that waits for the last answer. Results are gathered in the
// test's locals by reference and mostly checked once run_app has returned.
struct Engine {
  const char* name;
  std::function<std::shared_ptr<Backend>()> make;
};
// Keeps the test names that CTest lists free of addresses.
void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

#ifdef MELVRA_CONTRACT_GTK
// The GTK engine needs a display, so its run is a program of its own (label
// gui); its web views keep their storage in the test's own home.
test::TempHome& gtk_home() {
  static test::TempHome home;
  // The initializer runs once, on the first call, so the variable is set and the cache folder made
  // before a caller gets the path. setenv must not run while another thread reads the environment.
  static const bool prepared = [] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::filesystem::create_directories(home.path() / ".cache");
    return true;
  }();
  (void)prepared;
  return home;
}
// Binding this reference makes the first gtk_home call happen during static initialization rather
// than in the first test that creates an engine.
const test::TempHome& kGtkHome = gtk_home();  // before any thread starts

const Engine kEngines[] = {
    {"gtk",
     [] {
       gtk::Options options;
       options.data_directory = gtk_home().path() / "webview-data";
       options.cache_directory = gtk_home().path() / "webview-cache";
       auto backend = gtk::GtkBackend::create(std::move(options));
       // Throwing carries the engine's own message into the test's failure; a null backend would
       // only break later, in run_app.
       if (!backend) throw std::runtime_error(backend.error());
       return std::shared_ptr<Backend>(std::move(*backend));
     }},
};
#else
const Engine kEngines[] = {
    {"model", [] { return std::make_shared<model::ModelBackend>(); }},
};
#endif

// The fixture shares the backend with the app and keeps it after the app has gone, so a test can
// still read the model's event log. Each run_app call makes a new backend, so nothing carries over
// between tests.
class Contract : public ::testing::TestWithParam<Engine> {
 protected:
  // Builds an app with one "main" window, runs `body` on the main thread once
  // the loop is ready and returns the exit code.
  int run_app(Builder& builder, std::function<void(const AppHandle&)> body) {
    Context context;
    context.identifier = "test.app";
    WindowDeclaration main;
    main.label = "main";
    context.windows = {main};
    context.app_commands = {"echo", "later", "silent"};
    // Stored before the app is built, because bodies look at backend_ while the loop runs.
    backend_ = GetParam().make();
    // Setup reports success whatever the body does; a failed check in the body reaches the test
    // through GoogleTest, not through this result.
    builder.setup([body = std::move(body)](const AppHandle& app) -> Result<> {
      body(app);
      return {};
    });
    auto app = builder.build(std::move(context), backend_);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    return app->run();
  }

  // Builds the call an engine would pass on for a page in run_app's "main" window. The sink
  // receives the answer, on whichever thread gives it.
  static Invoke make_invoke(std::string command, Json args, Origin origin, std::function<void(Result<Json>)> sink) {
    Invoke invoke;
    invoke.command = std::move(command);
    invoke.body = std::move(args);
    invoke.window = "main";
    invoke.webview = "main";
    invoke.origin = std::move(origin);
    invoke.resolver = Resolver(std::move(sink));
    return invoke;
  }

  std::shared_ptr<Backend> backend_;
};

// Six invokes each count the latch down once, and exit is called only after the sixth. An invoke
// that is never answered therefore shows as a run that does not end, and code 3 shows that exit's
// argument is what run returns.
TEST_P(Contract, InvokesAreAnsweredExactlyOnceWithPermissionAndNotFoundTexts) {
  Builder builder;
  builder.invoke_handler([](const AppHandle& app, Invoke invoke) {
    if (invoke.command == "echo") {
      invoke.resolver.resolve((*invoke.args())["value"]);
      // The first answer wins. If this one got through, answers would hold seven entries instead
      // of six.
      invoke.resolver.resolve("second answer is ignored");
      return true;
    }
    if (invoke.command == "later") {
      // Answered from another thread.
      std::thread([resolver = invoke.resolver] { resolver.reject("from a worker"); }).detach();
      return true;
    }
    // Returning true claims the command, so it is not reported as unknown. The resolver goes away
    // unused, and that alone must produce the kUnansweredInvokeText error.
    if (invoke.command == "silent") return true;  // dropped without an answer
    (void)app;
    return false;
  });
  std::vector<std::pair<std::string, Result<Json>>> answers;
  std::mutex mutex;
  std::latch all(6);
  const int code = run_app(builder, [&](const AppHandle& app) {
    // The app's core is also the interface engines call into, so invokes can be injected here
    // without a page, whichever engine runs.
    auto& host = static_cast<EngineHost&>(app.core());
    const auto record = [&](std::string tag) {
      // The tag is copied because record's parameter is gone by the time an answer arrives; the
      // references lead to the test's locals, which last beyond the run. The lock is needed
      // because "later" is answered on a worker thread.
      return [&, tag](Result<Json> result) {
        std::lock_guard lock(mutex);
        answers.emplace_back(tag, std::move(result));
        all.count_down();
      };
    };
    host.on_invoke(make_invoke("echo", {{"value", 42}}, Origin::app(), record("echo")));
    host.on_invoke(make_invoke("later", Json::object(), Origin::app(), record("later")));
    host.on_invoke(make_invoke("silent", Json::object(), Origin::app(), record("silent")));
    host.on_invoke(make_invoke("Echo", Json::object(), Origin::app(), record("case")));
    host.on_invoke(make_invoke("echo", Json::object(), Origin::remote("https://site.example/"), record("remote")));
    host.on_invoke(make_invoke("plugin:fs|read_file", Json::object(), Origin::app(), record("plugin")));
    // The wait needs a thread of its own: blocking here would hold up the main thread, and the
    // loop with it.
    std::thread([&all, app] {
      all.wait();
      app.exit(3);
    }).detach();
  });
  EXPECT_EQ(code, 3);
  // The map keeps one answer per tag and would hide a repeated one, so the count is checked on the
  // vector.
  std::map<std::string, Result<Json>> by_tag(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 6U) << "every invoke is answered once";
  EXPECT_EQ(by_tag.at("echo"), Json(42));
  EXPECT_EQ(by_tag.at("later"), std::unexpected(std::string("from a worker")));
  EXPECT_EQ(by_tag.at("silent"), std::unexpected(std::string(kUnansweredInvokeText)));
  EXPECT_EQ(by_tag.at("case"), std::unexpected(std::string("Command Echo not found")));
  EXPECT_EQ(by_tag.at("remote"), std::unexpected(std::string("Command echo not allowed by ACL")));
  EXPECT_EQ(by_tag.at("plugin"), std::unexpected(std::string("Command plugin:fs|read_file not allowed by ACL")));
}

TEST_P(Contract, MainThreadCallsRunInlineThereAndAreCarriedOverFromOtherThreads) {
  Builder builder;
  std::vector<std::string> order;
  std::thread::id main_id;
  bool inline_ran_before_return = false;
  const int code = run_app(builder, [&](const AppHandle& app) {
    main_id = std::this_thread::get_id();
    (void)app.run_on_main([&] { order.push_back("inline"); });
    // A size of 1 at this point proves the call ran before run_on_main returned. Queueing it and
    // waiting would deadlock, since this is the thread that would have to run it.
    inline_ran_before_return = order.size() == 1;
    // These calls wait for the main thread, so they come from a detached thread and the body
    // returns to let the loop serve them.
    std::thread([&, app] {
      const auto window = app.window("main");
      EXPECT_TRUE(window->show());
      const auto visible = window->is_visible();
      const auto on_main = app.run_on_main([&] { return std::this_thread::get_id() == main_id; });
      EXPECT_TRUE(visible && *visible);
      EXPECT_TRUE(on_main && *on_main);
      // The exit sits inside the posted task, so the loop cannot end before "posted" has been
      // recorded.
      app.post([&, app] {
        order.push_back("posted");
        app.exit(0);
      });
    }).detach();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(inline_ran_before_return);
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "posted"}));
}

TEST_P(Contract, EventsReachNativeListenersAndPagesInOrder) {
  Builder builder;
  std::vector<std::string> heard;
  const int code = run_app(builder, [&](const AppHandle& app) {
    const auto id = app.listen("ping", [&](const Event& event) { heard.push_back(event.payload.dump()); });
    ASSERT_TRUE(app.emit("ping", 1));
    ASSERT_TRUE(app.emit_to("main", "ping", 2));
    // Only the native listener goes. The third ping is missing from heard but still appears in the
    // model's log, because pages are reached independently of it.
    app.unlisten(id);
    ASSERT_TRUE(app.emit("ping", 3));
    // Plays a page raising an event itself; it enters the same log as the events the app emits.
    static_cast<EngineHost&>(app.core()).on_page_event(Event{"from-page", "x", "*"});
    app.post([app] { app.exit(0); });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "2"}));
  auto* model = dynamic_cast<model::ModelBackend*>(backend_.get());
  // Other engines keep no log to compare, so for them the test ends with the native listener's
  // results.
  if (model == nullptr) return;
  std::vector<std::string> delivered;
  // Each entry becomes name:payload@target, so emit("ping", 1) reads ping:1@* and emit_to gives
  // ping:2@main. The payload is dumped as JSON, which is why the text x appears in quotes.
  for (const auto& event : model->event_log()) delivered.push_back(event.name + ":" + event.payload.dump() + "@" + event.target);
  EXPECT_EQ(delivered, (std::vector<std::string>{"ping:1@*", "ping:2@main", "ping:3@*", "from-page:\"x\"@*"}));
}

TEST_P(Contract, ChannelsDeliverInOrderUntilThePageClosesThem) {
  Builder builder;
  std::vector<Result<>> sends;
  std::vector<std::string> received;
  builder.invoke_handler([&](const AppHandle& app, Invoke invoke) {
    // Finds the channel through the argument's name: {"onEvent": {"channel": 7}} gives a channel
    // with id 7.
    auto channel = invoke.channel("onEvent");
    if (!channel) {
      ADD_FAILURE() << channel.error();
      app.exit(1);
      return true;
    }
    for (int i = 0; i < 5; ++i) sends.push_back(channel->send(std::to_string(i)));
    // Stands for the page closing its end. The five messages sent before it must still arrive,
    // while the next send has to report an error to its caller.
    static_cast<EngineHost&>(app.core()).on_channel_closed(channel->id());
    sends.push_back(channel->send(std::string("after close")));
    invoke.resolver.resolve(nullptr);
    app.post([app] { app.exit(0); });  // after the deliveries queued above
    return true;
  });
  const int code = run_app(builder, [&](const AppHandle& app) {
    if (auto* model = dynamic_cast<model::ModelBackend*>(backend_.get())) {
      model::ModelObserver observer;
      observer.on_channel = [&](const std::string& webview, std::uint64_t id, const ChannelMessage& m) {
        // Builds texts such as main#7:0 from web view, id and message. std::get throws if the
        // message is not text, which holds here because the handler sends strings only.
        received.push_back(webview + "#" + std::to_string(id) + ":" + std::get<std::string>(m));
      };
      // The observer has to be in place before the invoke below, since that invoke sets off the
      // sends.
      model->set_observer(std::move(observer));
    }
    static_cast<EngineHost&>(app.core())
        .on_invoke(make_invoke("echo", {{"onEvent", {{"channel", 7}}}}, Origin::app(), [](Result<Json>) {}));
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(sends.size(), 6U);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sends[static_cast<std::size_t>(i)]);
  EXPECT_EQ(sends[5], std::unexpected(std::string("channel is closed")));
  if (dynamic_cast<model::ModelBackend*>(backend_.get()) != nullptr) {
    EXPECT_EQ(received, (std::vector<std::string>{"main#7:0", "main#7:1", "main#7:2", "main#7:3", "main#7:4"}));
  }
}

TEST_P(Contract, SchemeRequestsAreAnsweredLaterAndADroppedResponderGives500) {
  Builder builder;
  builder.register_asynchronous_uri_scheme_protocol(
      "melvra-test", [](const AppHandle&, SchemeRequest request, SchemeResponder responder) {
        // Returning lets the responder go without an answer, which the requester must see as
        // status 500 rather than as silence.
        if (request.url.ends_with("/drop")) return;
        // The request is moved and the responder copied into the thread, as both parameters end
        // when this handler returns.
        std::thread([request = std::move(request), responder] {
          // The caller sends X-ECHO and the lookup asks for x-echo, so header names must match
          // regardless of case. The pointer is null when the header is absent, and is used only
          // while the thread's request lives.
          const std::string* value = request.header("x-echo");
          responder.respond({201, {{"X-Echo", value != nullptr ? *value : ""}}, request.body});
        }).detach();
      });
  std::vector<SchemeResponse> responses;
  std::mutex mutex;
  // One count for each request: the echo gives 201, the dropped one 500 and the unregistered
  // scheme 404.
  std::latch all(3);
  const int code = run_app(builder, [&](const AppHandle& app) {
    auto& host = static_cast<EngineHost&>(app.core());
    const auto record = [&](SchemeResponse response) {
      std::lock_guard lock(mutex);
      responses.push_back(std::move(response));
      all.count_down();
    };
    host.on_scheme_request("melvra-test", {"POST", "melvra-test://localhost/echo", {{"X-ECHO", "yes"}}, {1, 2}, "main", Origin::app()},
                           SchemeResponder(record));
    host.on_scheme_request("melvra-test", {"GET", "melvra-test://localhost/drop", {}, {}, "main", Origin::app()},
                           SchemeResponder(record));
    host.on_scheme_request("unknown", {"GET", "unknown://x", {}, {}, "main", Origin::app()}, SchemeResponder(record));
    std::thread([&all, app] {
      all.wait();
      app.exit(0);
    }).detach();
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(responses.size(), 3U);
  // The echo is answered on its own thread, so the order of arrival is open. A multiset compares
  // the statuses without order yet still notices a repeated one.
  std::multiset<int> statuses;
  for (const auto& response : responses) {
    statuses.insert(response.status);
    if (response.status == 201) {
      EXPECT_EQ(response.body, (Bytes{1, 2}));
      EXPECT_EQ(response.headers, (Headers{{"X-Echo", "yes"}}));
    }
  }
  EXPECT_EQ(statuses, (std::multiset<int>{201, 404, 500}));
}

TEST_P(Contract, CloseRequestsCanBePreventedAndDestroyRemovesTheWindow) {
  Builder builder;
  const int code = run_app(builder, [&](const AppHandle& app) {
    const auto window = app.window("main");
    ASSERT_TRUE(window);
    // The handler reads this by reference at every close request, so changing it between two
    // closes is enough to let the second one through.
    bool prevent = true;
    int destroyed = 0;
    window->on_event([&](const WindowEvent& event) {
      // The event carries a pointer to the decision, and what the handler writes there is what
      // close acts on.
      if (const auto* close = std::get_if<WindowEvent::CloseRequested>(&event.kind)) *close->prevent = prevent;
      if (std::holds_alternative<WindowEvent::Destroyed>(event.kind)) ++destroyed;
    });
    // A prevented close is still a successful call, so the window's presence has to be checked
    // separately.
    ASSERT_TRUE(window->close());
    EXPECT_TRUE(app.window("main")) << "a prevented close keeps the window";
    prevent = false;
    ASSERT_TRUE(window->close());
    // Checked directly after close, without going back to the loop: the Destroyed event must have
    // been delivered by the time close returns.
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(app.window("main"));
    EXPECT_FALSE(window->show()) << "operations on a destroyed window fail";
    WindowDeclaration declaration;
    declaration.label = "main";
    // Destroying the window frees its label, so "main" can be built again; the second attempt
    // fails because the new window now holds it.
    EXPECT_TRUE(app.build_window(declaration));
    EXPECT_FALSE(app.build_window(declaration)) << "labels are unique";
    app.exit(0);
  });
  EXPECT_EQ(code, 0);
}

TEST_P(Contract, HandlersThatHoldTheirWindowLetItGoWhenItIsDestroyedOrTheAppEnds) {
  // Weak pointers watch the windows without keeping them alive, so expired() tells whether the
  // last owner has let go.
  std::weak_ptr<Window> destroyed_window;
  std::weak_ptr<Window> main_window;
  int destroyed = 0;
  Builder builder;
  const int code = run_app(builder, [&](const AppHandle& app) {
    WindowDeclaration declaration;
    declaration.label = "second";
    auto second = app.build_window(declaration);
    ASSERT_TRUE(second);
    const std::shared_ptr<Window> window = *second;
    // The handler owns the window it is registered on, a cycle that reference counting alone never
    // breaks. The app has to drop the handler, but only after it has run for Destroyed.
    window->on_event([window, &destroyed](const WindowEvent& event) {
      if (std::holds_alternative<WindowEvent::Destroyed>(event.kind)) ++destroyed;
    });
    destroyed_window = window;
    const auto main = app.window("main");
    ASSERT_TRUE(main);
    // The same cycle on a window that is never destroyed explicitly; here the end of the app must
    // break it.
    main->on_event([main](const WindowEvent&) {});
    main_window = main;
    ASSERT_TRUE(window->destroy());
    app.exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(destroyed, 1) << "the handler still hears its window's end";
  // The fixture still holds the backend at this point, so the windows must be released even while
  // the engine object lives on.
  EXPECT_TRUE(destroyed_window.expired()) << "a destroyed window's handlers are let go";
  EXPECT_TRUE(main_window.expired()) << "the app's end lets go of the handlers of the windows it leaves";
}

// Whether a thread of this process is asleep (waiting), from its /proc state.
bool thread_sleeps(pid_t thread) {
  // If the thread has already gone, the file does not open, the text stays empty and the answer is
  // false.
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself contain one, so the search runs from
  // the end. In "12 (a) b) S 1" the last parenthesis is followed by a space and then the state
  // letter, hence the offset of 2.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A call from another thread that is still queued when the loop ends is
// dropped with the queue, and its caller hears so. It used to wait for ever:
// a stop signal while the first configuration built the tray menu left the
// program hanging on its way out, the blocking pool waiting for that call.
TEST_P(Contract, ACallQueuedWhenTheLoopEndsFailsInsteadOfWaiting) {
  // Zero means the caller has not started yet. It is atomic because the caller writes it while the
  // main thread polls it.
  std::atomic<pid_t> caller_id{0};
  std::thread caller;
  std::optional<Result<int>> outcome;
  Builder builder;
  const int code = run_app(builder, [&](const AppHandle& app) {
    caller = std::thread([&, app] {
      // /proc lists threads by their kernel id, which std::thread::id does not offer.
      caller_id = static_cast<pid_t>(::syscall(SYS_gettid));
      outcome = app.run_on_main([] { return 1; });
    });
    // Once the caller sleeps, its call is queued and it waits for the answer.
    EXPECT_TRUE(test::eventually([&] { return caller_id != 0 && thread_sleeps(caller_id); }));
    // The body still occupies the main thread, so the queued call has had no chance to run when
    // the exit is requested.
    app.exit(0);
  });
  // Joining comes before any look at outcome, which the caller writes without a lock.
  caller.join();
  EXPECT_EQ(code, 0);
  // Two levels are checked: the optional tells that run_on_main returned at all, the result inside
  // it that the call was refused rather than run.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome) << "the loop ended before the call could run";
  EXPECT_EQ(outcome->error(), kLoopEndedBeforeCall);
}

// The last argument names each case after its engine, such as "model". GoogleTest requires these
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, Contract, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& engine) { return std::string(engine.param.name); });

}  // namespace
}  // namespace melvra::fw

// Engine-independent: run once, with the model program.
#ifndef MELVRA_CONTRACT_GTK
namespace melvra::fw {
namespace {

TEST(Resolver, OrderedRecordsKeepTheirFieldOrderWhereTheEngineTakesText) {
  OrderedJson record;
  record["kind"] = "json";
  record["status"] = 200;
  // z stands before a on purpose: an alphabetical order in the output would show that the record
  // had passed through the sorting Json type.
  record["body"] = {{"z", 1}, {"a", 2}};
  std::string text;
  Result<Json> value;
  // With both sinks present the reply goes to the text one, which receives the serialized record
  // as it is.
  Resolver with_text([&](Result<Json> v) { value = std::move(v); }, [&](std::string t) { text = std::move(t); });
  answer_with(with_text, Reply(record));
  EXPECT_EQ(text, R"({"kind":"json","status":200,"body":{"z":1,"a":2}})");

  // Without a text sink the record arrives as a Json value. Its fields have the same content, but
  // their original order is lost.
  Resolver without_text([&](Result<Json> v) { value = std::move(v); });
  answer_with(without_text, Reply(record));
  EXPECT_EQ(value, (Json{{"body", {{"a", 2}, {"z", 1}}}, {"kind", "json"}, {"status", 200}}));
}

TEST(FileDrops, ReachOnlyThePageOfAWindowThatTakesThem) {
  Context context;
  context.identifier = "test.app";
  WindowDeclaration main;
  main.label = "main";
  WindowDeclaration plain;
  plain.label = "plain";
  plain.drag_drop_enabled = false;
  context.windows = {main, plain};
  auto backend = std::make_shared<model::ModelBackend>();
  std::vector<std::string> native;
  Builder builder;
  builder.setup([&](const AppHandle& app) -> Result<> {
    // This native listener hears drops for any window, so an event wrongly raised for "plain"
    // would show up in native too.
    app.listen(std::string(kDragDropEvent), [&](const Event& e) { native.push_back(e.target + ":" + e.payload.dump()); });
    // This drop must leave no trace: both lists checked at the end hold one entry, from "main".
    backend->model_window("plain")->user_drop({"/home/u/a.mp3"}, {1, 2});
    backend->model_window("main")->user_drop({"/home/u/a.mp3", "/home/u/Music"}, {30, 40});
    app.post([app] { app.exit(0); });
    return {};
  });
  auto app = builder.build(std::move(context), backend);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->run(), 0);
  // The drop point {30, 40} becomes x and y, and the paths keep the order in which they were
  // dropped.
  const std::string payload = R"({"paths":["/home/u/a.mp3","/home/u/Music"],"position":{"x":30,"y":40}})";
  std::vector<std::string> delivered;
  for (const auto& event : backend->event_log()) delivered.push_back(event.name + "@" + event.target + ":" + event.payload.dump());
  EXPECT_EQ(delivered, (std::vector<std::string>{"melvra://drag-drop@main:" + payload}));
  EXPECT_EQ(native, (std::vector<std::string>{"main:" + payload}));
}

// What a web view's handle does with navigation and the session's cookies,
// seen from a thread other than the main one, as a command's task sees it.
TEST(WebviewHandles, NavigateThroughTheHooksAndReadAndDeleteCookiesByName) {
  Context context;
  context.identifier = "test.app";
  WindowDeclaration main{.label = "main", .url = "about:blank"};
  context.windows = {main};
  auto backend = std::make_shared<model::ModelBackend>();
  Builder builder;
  Plugin guard{.name = "guard"};
  guard.on_navigation = [](const AppHandle&, const std::string&, const std::string& url) {
    // The slash after the host is part of the test, so a longer host that merely begins with the
    // same text is not refused.
    return !url.starts_with("https://blocked.example/");
  };
  builder.plugin(std::move(guard));
  // A cookie is identified by name, domain and path together. Of the three named sid, the last
  // replaces the first, while the one for b.example with path /x stays separate, so three cookies
  // remain in all.
  backend->set_cookie({.name = "keep", .value = "1", .domain = ".a.example"});
  backend->set_cookie({.name = "sid", .value = "old", .domain = ".a.example"});
  backend->set_cookie({.name = "sid", .value = "other", .domain = "b.example", .path = "/x"});
  backend->set_cookie({.name = "sid", .value = "new", .domain = ".a.example"});  // replaces "old"

  // Turns the callback into a blocking read. The promise is a local captured by reference, which
  // works because the function does not return before the callback has set it.
  const auto read = [](const Webview& view) {
    std::promise<Result<std::vector<Cookie>>> got;
    view.cookies([&](Result<std::vector<Cookie>> cookies) { got.set_value(std::move(cookies)); });
    return got.get_future().get();
  };
  const auto names = [](const std::vector<Cookie>& cookies) {
    std::vector<std::string> out;
    for (const auto& c : cookies) out.push_back(c.name + "=" + c.value + "@" + c.domain + c.path);
    return out;
  };
  using Texts = std::vector<std::string>;
  // The body blocks on futures, so it has to run away from the main thread, which must stay free
  // to carry out the web view's work.
  const int code = test::run_model_app(builder, std::move(context), backend, [&](const AppHandle& app) {
    const auto view = app.window("main")->webview();
    EXPECT_EQ(view->navigate("https://site.example/login"), Result<>());
    EXPECT_EQ(view->url(), "https://site.example/login");
    EXPECT_EQ(view->navigate("https://blocked.example/page"), Result<>()) << "a refusal is no error";
    EXPECT_EQ(view->url(), "https://site.example/login") << "the refused page never loads";
    EXPECT_EQ(view->navigate("no url at all"), fail(kInvalidUrl));

    auto cookies = read(*view);
    ASSERT_TRUE(cookies) << cookies.error();
    EXPECT_EQ(names(*cookies), (Texts{"keep=1@.a.example/", "sid=new@.a.example/", "sid=other@b.example/x"}));

    std::promise<Result<>> deleted;
    // Deletion goes by name alone: both sid cookies disappear, although their domains and paths
    // differ.
    view->delete_cookies("sid", [&](Result<> outcome) { deleted.set_value(outcome); });
    EXPECT_EQ(deleted.get_future().get(), Result<>());
    // A failed read becomes an empty list here and shows as a mismatch instead of an exception.
    EXPECT_EQ(names(read(*view).value_or(std::vector<Cookie>{})), (Texts{"keep=1@.a.example/"}));

    // Engine failures reach the caller; a closed web view answers at once.
    (void)app.run_on_main([&] { backend->fail_next("webview.cookies", "session gone"); });
    EXPECT_EQ(read(*view), std::unexpected(std::string("session gone")));
    EXPECT_EQ(app.window("main")->destroy(), Result<>());
    // The view handle outlives its window, so a late call has to get an error back; a callback
    // that never came would leave read waiting.
    EXPECT_EQ(read(*view), fail(kWebviewClosed));
    EXPECT_EQ(view->navigate("https://site.example/"), fail(kWebviewClosed));
  });
  EXPECT_EQ(code, test::kBodyDone);
}

}  // namespace
}  // namespace melvra::fw
#endif
