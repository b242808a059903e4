// The framework's own command families on the model back end, called as the
// pages call them: through the invoke route with the program's real
// permission data, from the four windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "config/permissions.h"
#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/api/core/paths.h"
#include "framework/api/core_commands.h"
#include "framework/model/model_backend.h"
#include "support/temp_home.h"
#include "support/answer.h"

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected app folders below end in this name: base directory 13 with XDG_CONFIG_HOME at
// /x/config must give /x/config/test.melvra.app.
constexpr const char* kIdentifier = "test.melvra.app";

using test::Answer;

// Builds the failing answer to compare a call with, so the whole error text must match, not just
// the fact of a refusal.
Answer refused(std::string text) { return Answer(std::unexpected(std::move(text))); }

// Runs on a thread of its own while the app's loop runs: each call is
// handed to the main thread as a page's invoke and waited for.
class Page {
 public:
  // Takes the backend by reference, so whoever makes a Page must keep the backend alive for as
  // long as the page is used.
  Page(AppHandle app, model::ModelBackend& backend) : app_(std::move(app)), backend_(backend) {}

  // Blocks until the command is answered, so it must not run on the main thread: that thread would
  // wait for a task only it can run. A command that leaves its resolver unanswered makes the call
  // wait forever, because the promise is still held here and cannot break.
  Answer call(const std::string& command, Json args = Json::object(), const std::string& window = "main",
                    Origin origin = Origin::app()) {
    // Both this function and the resolver, which may answer after the posted task has returned,
    // need the promise. A promise cannot be copied, so they share it.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    AppCore& core = app_.core();
    // The arguments are moved in and then moved out again into the invoke, which is why the lambda
    // is mutable and good for one run only. The core is captured by reference, the label and
    // command by copy.
    app_.post([&core, answer, command, args = std::move(args), window, origin = std::move(origin)]() mutable {
      Invoke invoke;
      invoke.command = command;
      invoke.body = std::move(args);
      invoke.window = window;
      invoke.webview = window;
      invoke.origin = std::move(origin);
      // The resolver may be called only once, as a second set_value on the same promise throws.
      invoke.resolver = Resolver([answer](Result<Json> result) { answer->set_value(std::move(result)); });
      // Entering through the EngineHost interface takes the invoke through the permission check,
      // using the window label and origin filled in above, before a handler sees it.
      static_cast<EngineHost&>(core).on_invoke(std::move(invoke));
    });
    return future.get();
  }

  // Reads the model on the main thread, where it lives.
  template <typename F>
  auto model(F f) {
    // Returns by value, so the page thread gets a copy and not a reference into state that the
    // main thread goes on changing. The result is dereferenced, so `f` has to return something: a
    // lambda that only changes the model returns a dummy value.
    return *app_.run_on_main([this, f = std::move(f)] { return f(backend_); });
  }
  // Gives a snapshot taken after all earlier calls of this page were answered. The label must name
  // a window that is still open, since the lookup result is used straight away.
  model::ModelWindowState window_state(const std::string& label) {
    return model([label](model::ModelBackend& backend) { return backend.model_window(label)->state(); });
  }

  const AppHandle& app() const { return app_; }

 private:
  AppHandle app_;
  // Not owned: the thread started by the fixture holds the shared pointer that keeps it alive.
  model::ModelBackend& backend_;
};

// Each test passes its steps as a lambda to run(), which gives it a fresh app. The window flags
// declared there are the starting state that the expectations in the tests rely on.
class CoreCommands : public ::testing::Test {
 protected:
  // Builds the app with the four windows and the real permission data, runs
  // `body` as a page would while the loop runs, then ends the app.
  void run(const std::function<void(Page&)>& body) {
    Context context;
    context.identifier = kIdentifier;
    context.product_name = "Melvra";
    context.version = "1.2.3.4";
    WindowDeclaration main{.label = "main", .title = "Melvra"};
    // Only this window gets a theme. The theme query therefore answers "dark" here and null for
    // "auth", which has none declared.
    main.theme = Theme::dark;
    WindowDeclaration auth{.label = "auth"};
    WindowDeclaration miniplayer{.label = "miniplayer"};
    miniplayer.resizable = false;
    WindowDeclaration overlay{.label = "overlay"};
    // These three flags differ from the defaults on purpose of the queries: "overlay" must answer
    // false for them while still answering true for is_minimizable and is_enabled, which are left
    // alone.
    overlay.decorations = false;
    overlay.maximizable = false;
    overlay.visible = false;
    // The order counts: get_all_windows is expected to list the labels this way, and the web view
    // at index 3 is expected to be the overlay's.
    context.windows = {main, auth, miniplayer, overlay};
    // The grants are the ones the program is built with, so a change to them can turn an expected
    // success below into an ACL refusal, or the reverse.
    context.acl = std::make_shared<const acl::Tables>(config::resolved_tables());

    auto backend = std::make_shared<model::ModelBackend>();
    Builder builder;
    // Setup only starts the page thread and returns, because the calls need the main loop to be
    // running. The body is captured by reference, which holds because run() does not return before
    // the loop ends, and the loop ends after the body. The backend and app are captured by copy,
    // so the detached thread keeps its own hold on them.
    builder.setup([&body, backend](const AppHandle& app) -> Result<> {
      std::thread([&body, backend, app] {
        Page page(app, *backend);
        // A failed ASSERT inside the body returns from that lambda only, so the exit below still
        // happens and the loop still ends. An exception would leave the thread function and
        // terminate the process.
        body(page);
        // Ends the loop that the main thread is blocked in; the 0 is the value run() is checked
        // against.
        app.exit(0);
      }).detach();
      return {};
    });
    auto built = builder.build(std::move(context), backend);
    // Stops here on a failed build, since the next line dereferences the result.
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->run(), 0);
  }

  // A fixture member, so it exists before the test body starts and outlives the app. Tests put
  // files into it before they call run().
  test::TempHome home_;
};

// ---------------------------------------------------------------- window and webview

TEST_F(CoreCommands, MainPageWindowButtonsAndQueriesActOnTheWindow) {
  run([](Page& page) {
    // No window is given, so the call comes from "main". The answer also covers "overlay", which
    // is hidden: the list is of open windows, not visible ones.
    EXPECT_EQ(page.call("plugin:window|get_all_windows"), Json({"main", "auth", "miniplayer", "overlay"}));

    EXPECT_EQ(page.call("plugin:window|maximize", {{"label", "main"}}), Json(nullptr));
    // Checked in the model as well as by the query after it, so that a setter and a query that
    // agree with each other but miss the window would still fail.
    EXPECT_TRUE(page.window_state("main").maximized);
    EXPECT_EQ(page.call("plugin:window|is_maximized", {{"label", "main"}}), Json(true));
    EXPECT_EQ(page.call("plugin:window|unmaximize", {{"label", "main"}}), Json(nullptr));
    EXPECT_EQ(page.call("plugin:window|is_maximized"), Json(false)) << "without a label: the calling window";
    // The drag area's double press toggles the calling window.
    EXPECT_EQ(page.call("plugin:window|internal_toggle_maximize"), Json(nullptr));
    EXPECT_TRUE(page.window_state("main").maximized);
    EXPECT_EQ(page.call("plugin:window|toggle_maximize", {{"label", "main"}}), Json(nullptr));
    // The two toggles start from a window that is not maximized: the first, without a label, sets
    // the state and this second one clears it.
    EXPECT_FALSE(page.window_state("main").maximized);

    EXPECT_EQ(page.call("plugin:window|minimize", {{"label", "main"}}), Json(nullptr));
    EXPECT_EQ(page.call("plugin:window|is_minimized", {{"label", "main"}}), Json(true));
    // Minimizing took the focus away; nothing else in this test has touched it.
    EXPECT_EQ(page.call("plugin:window|is_focused", {{"label", "main"}}), Json(false));

    EXPECT_EQ(page.call("plugin:window|set_fullscreen", {{"label", "main"}, {"value", true}}), Json(nullptr));
    EXPECT_EQ(page.call("plugin:window|is_fullscreen", {{"label", "main"}}), Json(true));
    EXPECT_TRUE(page.window_state("main").fullscreen);

    // The always-on-top toggle reads the state first.
    EXPECT_EQ(page.call("plugin:window|is_always_on_top", {{"label", "main"}}), Json(false));
    EXPECT_EQ(page.call("plugin:window|set_always_on_top", {{"label", "main"}, {"value", true}}), Json(nullptr));
    EXPECT_EQ(page.call("plugin:window|is_always_on_top", {{"label", "main"}}), Json(true));
    EXPECT_TRUE(page.window_state("main").always_on_top);

    // The effects value is an object holding a list, {"effects": ["blur"]}, and the model is
    // expected to keep it unchanged.
    const Json blur = {{"effects", {"blur"}}};
    EXPECT_EQ(page.call("plugin:window|set_effects", {{"label", "main"}, {"value", blur}}), Json(nullptr));
    EXPECT_EQ(page.window_state("main").effects, blur);
    // Null is a valid value here and clears the effects, unlike a bare string, which the
    // bad-argument test expects to be refused.
    EXPECT_EQ(page.call("plugin:window|set_effects", {{"label", "main"}, {"value", nullptr}}), Json(nullptr));
    EXPECT_TRUE(page.window_state("main").effects.is_null());

    EXPECT_EQ(page.call("plugin:webview|set_webview_zoom", {{"label", "main"}, {"value", 1.25}}), Json(nullptr));
    EXPECT_EQ(page.model([](model::ModelBackend& b) { return b.model_window("main")->model_webview()->zoom(); }), 1.25);

    // The main page looks for the miniplayer, then asks whether it shows.
    EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "miniplayer"}}), Json(true));
    EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "overlay"}}), Json(false));

    EXPECT_EQ(page.call("plugin:window|close", {{"label", "auth"}}), Json(nullptr));
    EXPECT_EQ(page.call("plugin:window|get_all_windows"), Json({"main", "miniplayer", "overlay"}));
    // "main" holds the grant for this command, as the calls above show, so the error is about the
    // closed target and not about the ACL. A label that never existed gives the same text.
    EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "auth"}}), refused("window not found"));
    EXPECT_EQ(page.call("plugin:window|hide", {{"label", "nowhere"}}), refused("window not found"));
    // Closing the window took its web view with it; the webview family reports that in its own
    // words.
    EXPECT_EQ(page.call("plugin:webview|set_webview_zoom", {{"label", "auth"}, {"value", 1.0}}),
              refused("webview not found"));
  });
}

TEST_F(CoreCommands, QueriesAnswerFromStateAndDeclaration) {
  run([](Page& page) {
    EXPECT_EQ(page.call("plugin:window|title"), Json("Melvra"));
    EXPECT_EQ(page.call("plugin:window|theme"), Json("dark"));
    EXPECT_EQ(page.call("plugin:window|theme", {{"label", "auth"}}), Json(nullptr)) << "follows the system";
    // No size was declared for any window, so this is the default of 800 by 600.
    EXPECT_EQ(page.call("plugin:window|inner_size"), Json({{"width", 800}, {"height", 600}}));
    EXPECT_EQ(page.call("plugin:window|scale_factor"), Json(1.0));

    struct Declared {
      const char* command;
      const char* label;
      bool expected;
    };
    // For three of the flags the list has a window that was declared without them; the remaining
    // rows check defaults. The overlay being minimizable but not maximizable shows that the two
    // flags are independent.
    for (const Declared& c : {Declared{"is_decorated", "main", true}, Declared{"is_decorated", "overlay", false},
                              Declared{"is_resizable", "miniplayer", false}, Declared{"is_resizable", "main", true},
                              Declared{"is_maximizable", "overlay", false}, Declared{"is_minimizable", "overlay", true},
                              Declared{"is_closable", "main", true}, Declared{"is_enabled", "overlay", true}}) {
      EXPECT_EQ(page.call(std::string("plugin:window|") + c.command, {{"label", c.label}}), Json(c.expected))
          << c.command << " " << c.label;
    }

    // A window that may not be resized ignores the drag area's double press.
    EXPECT_EQ(page.call("plugin:window|internal_toggle_maximize", Json::object(), "miniplayer"), Json(nullptr));
    // The toggle above was answered with null as if it had worked, so only the state shows that it
    // was ignored.
    EXPECT_FALSE(page.window_state("miniplayer").maximized);

    // The web view fills its window.
    EXPECT_EQ(page.call("plugin:webview|get_all_webviews", Json::object(), "overlay")->at(3),
              Json({{"label", "overlay"}, {"windowLabel", "overlay"}}));
    // Equal to the window's inner size, with the position at the origin, because the view covers
    // the whole client area.
    EXPECT_EQ(page.call("plugin:webview|webview_size", {{"label", "main"}}), Json({{"width", 800}, {"height", 600}}));
    EXPECT_EQ(page.call("plugin:webview|webview_position"), Json({{"x", 0}, {"y", 0}}));
    EXPECT_EQ(page.call("plugin:webview|internal_toggle_devtools"), Json(nullptr));
  });
}

TEST_F(CoreCommands, MonitorsAndCursorComeFromTheDisplay) {
  run([](Page& page) {
    // The two monitors stand side by side: the left one covers x from 0 to 1919 and the right one
    // starts at x = 1920 with twice the scale.
    const Monitor left{"left", {1920, 1080}, {0, 0}, 1.0};
    const Monitor right{"right", {2560, 1440}, {1920, 0}, 2.0};
    // Changes the model on the main thread and returns true only because model() needs a value to
    // hand back.
    page.model([&](model::ModelBackend& backend) {
      backend.set_monitors({left, right});
      backend.set_cursor_position({2000, 15});
      backend.model_window("overlay")->user_move({2100, 100});
      return true;
    });
    const Json right_json = {{"name", "right"},
                             {"size", {{"width", 2560}, {"height", 1440}}},
                             {"position", {{"x", 1920}, {"y", 0}}},
                             {"scaleFactor", 2.0}};
    // The overlay was moved to x = 2100, which is past 1920 and so on the right monitor.
    EXPECT_EQ(page.call("plugin:window|current_monitor", {{"label", "overlay"}}), right_json);
    // The left monitor is both first in the list and at the origin, so this does not settle which
    // of the two makes it primary.
    EXPECT_EQ(page.call("plugin:window|primary_monitor")->at("name"), "left");
    EXPECT_EQ(page.call("plugin:window|available_monitors")->size(), 2U);
    // Coordinates may be fractional: 1920.5 lies just inside the right monitor.
    EXPECT_EQ(page.call("plugin:window|monitor_from_point", {{"x", 1920.5}, {"y", 10}}), right_json);
    // A point on no monitor is answered with null, not with an error; -1 is one step left of the
    // leftmost monitor.
    EXPECT_EQ(page.call("plugin:window|monitor_from_point", {{"x", -1}, {"y", 10}}), Json(nullptr));
    EXPECT_EQ(page.call("plugin:window|cursor_position"), Json({{"x", 2000}, {"y", 15}}));
  });
}

TEST_F(CoreCommands, GrantsDecideWhoMayCallAndTheLabelArgumentDecidesTheTarget) {
  run([](Page& page) {
    // "main" may not show or focus, not even another window.
    EXPECT_EQ(page.call("plugin:window|show", {{"label", "overlay"}}),
              refused("Command plugin:window|show not allowed by ACL"));
    EXPECT_EQ(page.call("plugin:window|set_focus", {{"label", "overlay"}}),
              refused("Command plugin:window|set_focus not allowed by ACL"));
    // The refusal came before the handler, so the overlay is still hidden as declared.
    EXPECT_FALSE(page.window_state("overlay").visible);
    // The miniplayer may, and acts on the window its argument names.
    EXPECT_EQ(page.call("plugin:window|show", {{"label", "overlay"}}, "miniplayer"), Json(nullptr));
    // The same command with the same argument succeeded from another window: the calling window
    // decides the grant, the label only the target.
    EXPECT_TRUE(page.window_state("overlay").visible);
    EXPECT_EQ(page.call("plugin:window|set_focus", {{"label", "overlay"}}, "miniplayer"), Json(nullptr));
    EXPECT_TRUE(page.window_state("overlay").focused);

    // The miniplayer's own zoom and effects calls are refused; the page goes on.
    EXPECT_EQ(page.call("plugin:webview|set_webview_zoom", {{"label", "miniplayer"}, {"value", 1.5}}, "miniplayer"),
              refused("Command plugin:webview|set_webview_zoom not allowed by ACL"));
    EXPECT_EQ(page.call("plugin:window|set_effects", {{"value", nullptr}}, "miniplayer"),
              refused("Command plugin:window|set_effects not allowed by ACL"));
    // Without a label the command acts on the window that calls it, here the overlay.
    EXPECT_EQ(page.call("plugin:window|set_always_on_top", {{"value", true}}, "overlay"), Json(nullptr));
    // Commands without a grant, and remote pages, never reach a handler.
    EXPECT_EQ(page.call("plugin:window|set_size", {{"value", {{"width", 1}, {"height", 1}}}}),
              refused("Command plugin:window|set_size not allowed by ACL"));
    // The caller's origin is a remote page, not the app. The refusal reads exactly like that of a
    // command without a grant.
    EXPECT_EQ(page.call("plugin:window|get_all_windows", Json::object(), "auth", Origin::remote("https://id.example/")),
              refused("Command plugin:window|get_all_windows not allowed by ACL"));
    // The app family goes through the same check, with the same wording.
    EXPECT_EQ(page.call("plugin:app|app_show"), refused("Command plugin:app|app_show not allowed by ACL"));
  });
}

TEST_F(CoreCommands, BadArgumentsAreRefusedAndChangeNothing) {
  run([](Page& page) {
    // The calls come from "main", which holds the grants, so these get past the ACL and fail on
    // their arguments: a wrong type, an absent value, a label that is a number, effects that are a
    // bare string, a zoom of zero or below, and a point without y.
    const std::pair<const char*, Json> cases[] = {
        {"plugin:window|set_fullscreen", {{"value", "yes"}}},
        {"plugin:window|set_fullscreen", Json::object()},
        {"plugin:window|set_always_on_top", {{"label", 5}, {"value", true}}},
        {"plugin:window|set_effects", {{"value", "mica"}}},
        {"plugin:webview|set_webview_zoom", {{"value", 0}}},
        {"plugin:webview|set_webview_zoom", {{"value", -1.5}}},
        {"plugin:webview|set_webview_zoom", {{"value", "2"}}},
        {"plugin:window|monitor_from_point", {{"x", 1}}},
    };
    for (const auto& [command, args] : cases) {
      const auto answer = page.call(command, args);
      // Must stop on an unexpected success, as the next line reads the error.
      ASSERT_FALSE(answer) << command << " " << args.dump();
      EXPECT_THAT(answer.error(), StartsWith("invalid args `")) << command << " " << args.dump();
    }
    // The loop checks only the start of the message; this pins the whole text once. It names the
    // command without its plugin prefix and quotes the offending value.
    EXPECT_EQ(page.call("plugin:window|set_fullscreen", {{"value", "yes"}}),
              refused("invalid args `value` for command `set_fullscreen`: invalid type: string \"yes\", expected a boolean"));
    // Fullscreen and always-on-top still have their starting values, so each argument is checked
    // before anything is applied, even where only the label was wrong.
    const auto state = page.window_state("main");
    EXPECT_FALSE(state.fullscreen);
    EXPECT_FALSE(state.always_on_top);
    // Still the starting zoom: neither 0 nor -1.5 reached the web view.
    EXPECT_EQ(page.model([](model::ModelBackend& b) { return b.model_window("main")->model_webview()->zoom(); }), 1.0);
  });
}

// ---------------------------------------------------------------- app

TEST_F(CoreCommands, AppFamilyReportsTheContext) {
  run([](Page& page) {
    EXPECT_EQ(page.call("plugin:app|version", Json::object(), "overlay"), Json("1.2.3.4"));
    EXPECT_EQ(page.call("plugin:app|name", Json::object(), "auth"), Json("Melvra"));
    // The identifier is the one from the context, unlike the framework version further down, which
    // comes from the framework itself.
    EXPECT_EQ(page.call("plugin:app|identifier"), Json(kIdentifier));
    EXPECT_EQ(page.call("plugin:app|bundle_type"), Json(nullptr));
    // The permission data grants the version command under the name the
    // framework answers to.
    EXPECT_EQ(page.call(fmt::format("plugin:app|{}", config::kFrameworkVersionCommand), Json::object(), "miniplayer"),
              Json(std::string(kFrameworkVersion)));

    EXPECT_EQ(page.call("plugin:app|register_listener", {{"event", "theme-changed"}, {"handler", 3}}), Json(nullptr));
    // Read directly from the page thread. That works because the call above was already answered,
    // so the registration is complete and nothing else is changing the list.
    const auto listeners = page.app().state<PageListeners>();
    EXPECT_EQ(listeners->app_listeners().size(), 1U);
    // The listener is found by its event and handler number together, the same pair it was
    // registered with.
    EXPECT_EQ(page.call("plugin:app|remove_listener", {{"event", "theme-changed"}, {"handler", 3}}), Json(nullptr));
    EXPECT_TRUE(listeners->app_listeners().empty());
  });
}

// ---------------------------------------------------------------- events

TEST_F(CoreCommands, PageEmitsReachNativeListenersAndEveryPage) {
  run([](Page& page) {
    // Can be set once only, so "settings-changed" must be emitted no more than once while the
    // listener below is in place.
    std::promise<Json> heard;
    const auto id = page.app().listen("settings-changed", [&heard](const Event& event) { heard.set_value(event.payload); });
    EXPECT_EQ(page.call("plugin:event|emit", {{"event", "settings-changed"}, {"payload", {{"language", "en"}}}}),
              Json(nullptr));
    // Waits for the native listener and passes whether it runs before or after the emit is
    // answered.
    EXPECT_EQ(heard.get_future().get(), Json({{"language", "en"}}));
    // Has to come before the lambda ends, because the listener holds a reference to the local
    // promise.
    page.app().unlisten(id);

    // The target is given in its object form here and as a bare label in the next call; both must
    // reach the one window named. Neither passes a payload, which is logged as null.
    EXPECT_EQ(page.call("plugin:event|emit_to",
                        {{"target", {{"kind", "WebviewWindow"}, {"label", "overlay"}}}, {"event", "miniplayer-sync"}},
                        "miniplayer"),
              Json(nullptr));
    EXPECT_EQ(page.call("plugin:event|emit_to", {{"target", "main"}, {"event", "request-miniplayer-sync"}}, "overlay"),
              Json(nullptr));
    EXPECT_EQ(page.call("plugin:event|emit", {{"event", "media-button"}, {"payload", "toggle"}}, "overlay"), Json(nullptr));

    // Flattens each logged event to name@target=payload. An emit without a target is logged with
    // "*", so the first one becomes settings-changed@*={"language":"en"}.
    const auto log = page.model([](model::ModelBackend& backend) {
      std::vector<std::string> out;
      for (const auto& event : backend.event_log()) out.push_back(event.name + "@" + event.target + "=" + event.payload.dump());
      return out;
    });
    // The order is the order of the calls. The log is read before the invalid names below are
    // tried, so they play no part in it.
    EXPECT_EQ(log, (std::vector<std::string>{R"(settings-changed@*={"language":"en"})", "miniplayer-sync@overlay=null",
                                             "request-miniplayer-sync@main=null", R"(media-button@*="toggle")"}));

    // Covers the empty name, a space, a semicolon, a dot and a quotation mark.
    for (const char* name : {"", "bad name", "semi;colon", "dot.ted", "quote\""}) {
      const auto answer = page.call("plugin:event|emit", {{"event", name}});
      ASSERT_FALSE(answer) << name;
      EXPECT_THAT(answer.error(), HasSubstr("invalid event name")) << name;
    }
    // The counterpart to the refused names: hyphen, colon, slash, underscore and digits are all
    // accepted.
    EXPECT_EQ(page.call("plugin:event|emit", {{"event", "deep-link://new_url:2"}}), Json(nullptr));
  });
}

TEST_F(CoreCommands, ListenGivesIdsThatOnlyTheListeningPageRemoves) {
  run([](Page& page) {
    const Json target = {{"kind", "Any"}};
    // The overlay owns this listener. The next one belongs to "main", so the removals below can be
    // tried from the wrong page and from the right one.
    const auto first = page.call("plugin:event|listen", {{"event", "set-zoom-factor"}, {"target", target}, {"handler", 11}}, "overlay");
    const auto second = page.call("plugin:event|listen",
                                  {{"event", "window-state-changed"}, {"target", {{"kind", "Window"}, {"label", "main"}}}, {"handler", 12}});
    // Guards the dereferences and the conversion to an unsigned id that follow.
    ASSERT_TRUE(first && first->is_number_unsigned());
    ASSERT_TRUE(second && second->is_number_unsigned());
    EXPECT_NE(*first, *second);
    const auto listeners = page.app().state<PageListeners>();
    // The registration keeps the label of the page that called, the event, the parsed target and
    // the page's handler number. Here the page and the target are both "main", but they are
    // separate fields.
    EXPECT_EQ(listeners->listeners().at(second->get<std::uint64_t>()),
              (PageListeners::Registration{"main", "window-state-changed", {ListenTarget::Kind::window, "main"}, 12}));

    // Another page's id, or the wrong event name, removes nothing.
    EXPECT_EQ(page.call("plugin:event|unlisten", {{"event", "set-zoom-factor"}, {"eventId", *first}}, "main"), Json(nullptr));
    EXPECT_EQ(page.call("plugin:event|unlisten", {{"event", "other"}, {"eventId", *first}}, "overlay"), Json(nullptr));
    // Both failed removals were answered with null, the same as a real one, so the count is the
    // only sign that nothing was removed.
    EXPECT_EQ(listeners->listeners().size(), 2U);
    EXPECT_EQ(page.call("plugin:event|unlisten", {{"event", "set-zoom-factor"}, {"eventId", *first}}, "overlay"), Json(nullptr));
    EXPECT_EQ(listeners->listeners().size(), 1U);

    // The error lists the accepted kinds in a fixed order, so adding or reordering one means
    // changing this text.
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Tab"}}}, {"handler", 1}}),
              refused("invalid args `target` for command `listen`: unknown variant `Tab`, expected one of `Any`, "
                      "`AnyLabel`, `Window`, `Webview`, `WebviewWindow`"));
    // "Any" was accepted above without a label; "Window" needs one.
    EXPECT_EQ(page.call("plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Window"}}}, {"handler", 1}}),
              refused("invalid args `target` for command `listen`: missing field `label`"));
    // The handler must be a number. Only the refusal is checked here, not its wording.
    EXPECT_FALSE(page.call("plugin:event|listen", {{"event", "x"}, {"handler", "cb"}}));
  });
}

// ---------------------------------------------------------------- paths

using Env = std::map<std::string, std::string, std::less<>>;

// Makes an environment whose variables come from the map alone, so the results do not depend on
// the variables of the process running the tests. The lambda owns the map, and the returned object
// can outlive the caller's.
FolderEnvironment environment_of(const fs::path& home, Env variables) {
  FolderEnvironment environment;
  environment.home = home;
  environment.identifier = kIdentifier;
  environment.executable_dir = "/opt/melvra";
  environment.variable = [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    // An absent variable is reported as no value, which is what brings in the fallback folders.
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  return environment;
}

TEST(BaseDirectories, EveryCodeResolvesUnderTheGivenEnvironment) {
  const fs::path home = "/home/u";
  // With no variables at all, the defaults under the home folder are expected, such as .cache and
  // .local/share.
  const auto bare = environment_of(home, {});
  // Sets each variable the lookup is expected to use, with one deliberately relative path to show
  // that such a value is passed over.
  const auto xdg = environment_of(home, {{"XDG_CONFIG_HOME", "/x/config"},
                                         {"XDG_DATA_HOME", "/x/data"},
                                         {"XDG_CACHE_HOME", "/x/cache"},
                                         {"XDG_RUNTIME_DIR", "/run/user/7"},
                                         {"XDG_BIN_HOME", "relative/bin"},
                                         {"TMPDIR", "/scratch"}});
  struct Case {
    int code;
    const FolderEnvironment* environment;
    Result<fs::path> expected;
  };
  const std::string app = kIdentifier;
  // Valid codes run from 1 to 23, and 0 and 24 test both ends. The app folders add the identifier
  // to their parent: code 17 is /x/data, then the identifier, then logs. Code 22 has no fallback,
  // so without its variable it is an error where the others return a default.
  const Case cases[] = {
      {1, &bare, home / "Music"},
      {2, &bare, home / ".cache"},
      {2, &xdg, "/x/cache"},
      {3, &xdg, "/x/config"},
      {4, &bare, home / ".local/share"},
      {5, &xdg, "/x/data"},
      {6, &bare, home / "Documents"},
      {7, &bare, home / "Downloads"},
      {8, &bare, home / "Pictures"},
      {9, &bare, home / "Public"},
      {10, &bare, home / "Videos"},
      {11, &bare, "/opt/melvra"},
      {12, &bare, "/tmp"},
      {12, &xdg, "/scratch"},
      {13, &xdg, fs::path("/x/config") / app},
      {14, &xdg, fs::path("/x/data") / app},
      {15, &bare, home / ".local/share" / app},
      {16, &xdg, fs::path("/x/cache") / app},
      {17, &xdg, fs::path("/x/data") / app / "logs"},
      {18, &bare, home / "Desktop"},
      {19, &xdg, home / ".local/bin"},  // a relative XDG value is ignored
      {20, &xdg, "/x/data/fonts"},
      {21, &bare, home},
      {22, &xdg, "/run/user/7"},
      {22, &bare, std::unexpected(std::string("the runtime folder is not available: XDG_RUNTIME_DIR is not set"))},
      {23, &bare, home / "Templates"},
      {0, &bare, std::unexpected(std::string("unknown base directory 0"))},
      {24, &bare, std::unexpected(std::string("unknown base directory 24"))},
  };
  // Comparing whole results covers both outcomes: a path must equal the expected path, an error
  // the expected text.
  for (const auto& c : cases) EXPECT_EQ(base_directory(*c.environment, c.code), c.expected) << "code " << c.code;
}

TEST(BaseDirectories, UserFoldersComeFromUserDirsFile) {
  test::TempHome home;
  // Points the config folder at "conf", so the file is looked for there and not in .config.
  const auto environment = environment_of(home.path(), {{"XDG_CONFIG_HOME", (home.path() / "conf").string()}});
  // The same environment object is used before and after the file is written, so the lookup has to
  // read the file when asked and cannot keep an earlier result.
  EXPECT_EQ(base_directory(environment, 1), home.path() / "Music") << "no file";

  // Each entry tests one rule of the format: a comment line, $HOME with nothing after it, a
  // repeated key, an absolute path, a relative path, a name that merely begins with $HOME, and
  // leading spaces with escaped quotes.
  test::write_file(home.path() / "conf/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                   "XDG_MUSIC_DIR=\"$HOME/Muzyka\"\n"
                   "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n"
                   "XDG_VIDEOS_DIR=\"Videos-relative\"\n"
                   "XDG_PICTURES_DIR=\"$HOMEPICS\"\n"
                   "  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n"
                   "XDG_MUSIC_DIR=\"$HOME/Музыка\"\n");
  EXPECT_EQ(base_directory(environment, 1), home.path() / "Музыка") << "the last entry wins";
  // "$HOME/" must give the home folder without a trailing slash, since paths with and without one
  // compare unequal.
  EXPECT_EQ(base_directory(environment, 18), home.path());
  // An absolute entry is taken as it is, even outside the home folder.
  EXPECT_EQ(base_directory(environment, 7), fs::path("/srv/incoming"));
  // The leading spaces are skipped and each \" in the file becomes a plain quotation mark.
  EXPECT_EQ(base_directory(environment, 6), home.path() / "My \"Docs\"");
  EXPECT_EQ(base_directory(environment, 10), home.path() / "Videos") << "a relative entry falls back";
  // "$HOMEPICS" must not be read as $HOME followed by PICS; only $HOME with a slash after it
  // counts.
  EXPECT_EQ(base_directory(environment, 8), home.path() / "Pictures") << "a malformed entry falls back";
}

TEST_F(CoreCommands, PathCommandsAsThePagesCallThem) {
  // The page's audio folder comes from the user's folder settings.
  test::write_file(home_.path() / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Audio\"\n");
  run([this](Page& page) {
    // The folder itself is not created: the path commands work on text and do not need it to
    // exist.
    const std::string audio = (home_.path() / "Audio").string();
    EXPECT_EQ(page.call("plugin:path|resolve_directory", {{"directory", 1}}), Json(audio));
    EXPECT_EQ(page.call("plugin:path|join", {{"paths", {audio, "Melvra"}}}), Json(audio + "/Melvra"));
    // Code 14 is the app's data folder. The extra path is joined and normalized, so logs/../db
    // leaves only db.
    EXPECT_EQ(page.call("plugin:path|resolve_directory", {{"directory", 14}, {"path", "logs/../db"}}),
              Json((home_.path() / ".local/share" / kIdentifier / "db").string()));
    // The error text is the one base_directory gives for an unknown code, passed on unchanged.
    EXPECT_EQ(page.call("plugin:path|resolve_directory", {{"directory", 42}}), refused("unknown base directory 42"));

    std::error_code error;
    // A relative path is resolved against the working directory of the process, so the expected
    // value has to be taken from it at run time.
    const std::string cwd = fs::current_path(error).string();
    struct Case {
      const char* command;
      Json args;
      Answer expected;
    };
    // Join and resolve differ on absolute parts: join keeps /music before /Melvra, while resolve
    // starts again at /c. In /a/./b/../../../c//d/ the last ".." is already at the root and is
    // dropped, leaving /c/d; the relative a/../../b keeps its surplus one as ../b. A leading dot,
    // as in .bashrc, does not begin an extension.
    const Case cases[] = {
        {"join", {{"paths", {"a", "b", "../c"}}}, Json("a/c")},
        {"join", {{"paths", {"/music/", "", "/Melvra", "song.mp3"}}}, Json("/music/Melvra/song.mp3")},
        {"join", {{"paths", Json::array()}}, Json(".")},
        {"join", {{"paths", "a/b"}}, refused("invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a sequence")},
        {"normalize", {{"path", "/a/./b/../../../c//d/"}}, Json("/c/d")},
        {"normalize", {{"path", "a/../../b"}}, Json("../b")},
        {"normalize", {{"path", ""}}, Json(".")},
        {"resolve", {{"paths", {"/a", "b", "/c", "d/.."}}}, Json("/c")},
        {"resolve", {{"paths", {"x"}}}, Json(cwd + "/x")},
        {"dirname", {{"path", "/a/b/"}}, Json("/a")},
        {"dirname", {{"path", "/a"}}, Json("/")},
        {"dirname", {{"path", "file.txt"}}, Json("")},
        {"dirname", {{"path", "/"}}, refused("path `/` has no parent folder")},
        {"basename", {{"path", "/music/song.mp3"}}, Json("song.mp3")},
        {"basename", {{"path", "/music/song.mp3"}, {"ext", ".mp3"}}, Json("song")},
        {"basename", {{"path", "/music/"}}, Json("music")},
        {"basename", {{"path", "/"}}, refused("path `/` has no file name")},
        {"extname", {{"path", "/covers/archive.tar.gz"}}, Json("gz")},
        {"extname", {{"path", "/home/u/.bashrc"}}, refused("path `/home/u/.bashrc` has no extension")},
        {"extname", {{"path", "README"}}, refused("path `README` has no extension")},
        {"is_absolute", {{"path", "/x"}}, Json(true)},
        {"is_absolute", {{"path", "x/y"}}, Json(false)},
        {"basename", Json::object(), refused("invalid args `path` for command `basename`: command basename missing required key path")},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(page.call(std::string("plugin:path|") + c.command, c.args, "overlay"), c.expected)
          << c.command << " " << c.args.dump();
    }
  });
}

// ---------------------------------------------------------------- images

std::string png_of(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  // Zeroed first, as libpng expects the unused fields and its internal pointer to be null. The
  // pixel buffer must hold width x height x 4 bytes.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this only works out the encoded size; the second call writes the bytes. A
  // row stride of 0 means tightly packed rows.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  // The second call stores the number of bytes actually written, so the string is cut to that.
  out.resize(size);
  return out;
}

// A solid-colour baseline JPEG.
std::string jpeg_of(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Written against libjpeg's fixed order of calls: error handler, create, destination, image size
  // and colour space, defaults, quality, start, rows, finish.
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // Must be set before jpeg_create_compress, which already reports through it. The standard
  // handler exits the process on a fatal error, so there is no return value to check.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer makes the library allocate one with malloc and grow it as needed;
  // the caller has to free it.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs the colour space set above, as it picks the other settings from it.
  jpeg_set_defaults(&info);
  // The TRUE keeps the quantization tables within the baseline range. A high quality keeps the
  // decoded colour close to the one put in.
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  // One row is enough, since every line of a flat colour is the same.
  std::vector<std::uint8_t> row;
  for (std::uint32_t x = 0; x < width; ++x) row.insert(row.end(), {r, g, b});
  // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter of its own.
  while (info.next_scanline < info.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  // Flushes the last data and sets the final buffer and size, so the copy must come after it.
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  // Destroying the compressor does not release the output buffer.
  std::free(buffer);
  return out;
}

Json byte_array(std::string_view bytes) {
  Json out = Json::array();
  // Without the cast, a signed char would turn the first byte of a PNG, 137, into -119, which is
  // not a valid byte value.
  for (const char c : bytes) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

TEST_F(CoreCommands, ImagesRoundTripThroughTheResourceTable) {
  // Six pixels of four bytes, 24 in all, which fits both 2x3 and 3x2. The third is blue with an
  // alpha of 0: it comes back intact only if colours are not multiplied by their alpha on the way.
  const Bytes pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4};
  const std::string png = png_of(3, 2, pixels);
  test::write_file(home_.path() / "cover.png", png);
  run([&](Page& page) {
    // Created from the overlay but read and closed from "main", so resource ids are valid across
    // windows.
    const auto rid = page.call("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 3}}, "overlay");
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(page.call("plugin:image|size", {{"rid", *rid}}), Json({{"width", 2}, {"height", 3}}));
    EXPECT_EQ(page.call("plugin:image|rgba", {{"rid", *rid}}), Json(pixels));
    EXPECT_EQ(page.call("plugin:resources|close", {{"rid", *rid}}), Json(nullptr));
    const std::string gone = fmt::format("resource id {} not found", rid->get<std::uint32_t>());
    // A closed id is reported as not found, by the image commands and by a second close alike.
    EXPECT_EQ(page.call("plugin:image|size", {{"rid", *rid}}), refused(gone));
    EXPECT_EQ(page.call("plugin:resources|close", {{"rid", *rid}}), refused(gone));

    // A PNG decodes to exactly the pixels it was written from.
    const auto decoded = page.call("plugin:image|from_bytes", {{"bytes", byte_array(png)}});
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_NE(*decoded, *rid) << "ids are not reused";
    // The size comes from the PNG itself, 3x2, while the image made from raw pixels was given as
    // 2x3.
    EXPECT_EQ(page.call("plugin:image|size", {{"rid", *decoded}}), Json({{"width", 3}, {"height", 2}}));
    EXPECT_EQ(page.call("plugin:image|rgba", {{"rid", *decoded}}), Json(pixels));

    const auto from_file = page.call("plugin:image|from_path", {{"path", (home_.path() / "cover.png").string()}});
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(page.call("plugin:image|rgba", {{"rid", *from_file}}), Json(pixels));

    // A JPEG is lossy: a flat colour comes back close to itself, opaque.
    const auto jpeg = page.call("plugin:image|from_bytes", {{"bytes", byte_array(jpeg_of(16, 8, 200, 40, 90))}});
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(page.call("plugin:image|size", {{"rid", *jpeg}}), Json({{"width", 16}, {"height", 8}}));
    const auto rgba = page.call("plugin:image|rgba", {{"rid", *jpeg}})->get<Bytes>();
    // Checked with ASSERT because the indexing below needs the data: 16 x 8 pixels of 4 bytes is
    // 512.
    ASSERT_EQ(rgba.size(), 16U * 8 * 4);
    // The tolerance of 4 allows for rounding in the colour conversion and quantization. The alpha
    // must be exactly 255, as a JPEG has none of its own.
    EXPECT_NEAR(rgba[0], 200, 4);
    EXPECT_NEAR(rgba[1], 40, 4);
    EXPECT_NEAR(rgba[2], 90, 4);
    EXPECT_EQ(rgba[3], 255);
    // Left in the table are the images from the PNG bytes, the file and the JPEG; the first one
    // was closed.
    EXPECT_EQ(page.app().state<ResourceTable>()->size(), 3U);
  });
}

TEST_F(CoreCommands, BrokenImagesAreRefused) {
  const Bytes pixels(4 * 4 * 4, 7);
  const std::string png = png_of(4, 4, pixels);
  const std::string jpeg = jpeg_of(8, 8, 1, 2, 3);
  run([&](Page& page) {
    struct Case {
      const char* command;
      Json args;
      std::string error;
    };
    // The sizes are checked before the pixel count: 0x5 needs no bytes, so an empty list would fit
    // it, and 100000x100000 would need 40,000,000,000 bytes. The value 256 is one above what a
    // byte holds. Cutting the PNG in half and the JPEG to 40 bytes leaves their signatures in
    // place, so they are recognised and then fail to decode.
    const Case cases[] = {
        {"new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
         "invalid args `rgba` for command `new`: expected 4 bytes for a 1x1 RGBA image, got 3"},
        {"new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
         "invalid args `rgba` for command `new`: invalid value: integer `256`, expected u8"},
        {"new", {{"rgba", Json::array()}, {"width", 0}, {"height", 5}}, "an image needs a width and a height above 0"},
        {"new", {{"rgba", Json::array()}, {"width", 100000}, {"height", 100000}},
         "an image of 100000x100000 pixels is too large"},
        {"from_bytes", {{"bytes", byte_array("GIF89a....")}}, "unsupported image format: expected PNG or JPEG"},
        {"from_bytes", {{"bytes", byte_array(png.substr(0, png.size() / 2))}}, "invalid PNG image"},
        {"from_bytes", {{"bytes", byte_array(jpeg.substr(0, 40))}}, "invalid JPEG image"},
        {"from_path", {{"path", "/nonexistent/cover.png"}}, "failed to read image /nonexistent/cover.png"},
        {"rgba", {{"rid", 999}}, "resource id 999 not found"},
    };
    for (const auto& c : cases) {
      const auto answer = page.call(std::string("plugin:image|") + c.command, c.args);
      ASSERT_FALSE(answer) << c.command << " " << c.args.dump().substr(0, 80);
      // Only the start is compared, which leaves room for further detail after the fixed part of
      // the message.
      EXPECT_THAT(answer.error(), StartsWith(c.error)) << c.command;
    }
    // A refused image must not leave an entry behind, as the page got no id with which to close
    // it.
    EXPECT_EQ(page.app().state<ResourceTable>()->size(), 0U);
  });
}

}  // namespace
}  // namespace melvra::fw
