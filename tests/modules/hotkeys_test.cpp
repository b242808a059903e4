// Global hotkeys on the model back end: the accelerator parser, the `hotkey`
// command and its registries, the handler that turns presses into
// "hotkey-action", and the global-shortcut plugin's page commands, all
// reached through the invoke route with the program's real context and
// permission data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "core/args.h"
#include "core/log.h"
#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/api/shortcuts.h"
#include "framework/model/model_backend.h"
#include "framework/model/model_shortcuts.h"
#include "framework/plugins/global_shortcut.h"
#include "modules/hotkeys.h"
#include "support/answer.h"
#include "support/log_capture.h"

namespace melvra::modules {
namespace {

using fw::Json;
using fw::ShortcutState;
using test::Answer;
using test::fails;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr auto kPressed = ShortcutState::pressed;
constexpr auto kReleased = ShortcutState::released;
// Reply of the `hotkey` command to a register, unregister or unregister_all that went through;
// unregistering something that was never claimed gives it too.
const Answer kSuccess = Json{{"success", true}};

// ---------------------------------------------------------------- parser

std::string parsed(std::string_view accelerator) {
  // Folds both outcomes into one string, so a single table can hold canonical texts and parser
  // mistakes side by side.
  auto shortcut = fw::parse_shortcut(accelerator);
  return shortcut ? fw::shortcut_text(*shortcut) : "error: " + shortcut.error();
}

// Case and spaces around parts don't matter, a repeated modifier counts once, and the modifiers
// come out in a fixed order however they were typed: "Alt+Ctrl+K" becomes "Ctrl+Alt+K". CmdOrCtrl
// means Ctrl here, while a bare Cmd means Super. Since "+" separates the parts, the plus key has
// to be spelled "Plus"; "Ctrl++K" is read as having an empty part in the middle.
TEST(AcceleratorParser, SpellingsGiveOneCanonicalTextAndMistakesSayWhatIsWrong) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CmdOrCtrl+Alt+K", "Ctrl+Alt+K"},
      {"commandorcontrol+ALT+k", "Ctrl+Alt+K"},
      {"Control+Option+K", "Ctrl+Alt+K"},
      {"Alt+Ctrl+K", "Ctrl+Alt+K"},
      {" Ctrl + Shift + Up ", "Ctrl+Shift+Up"},
      {"Shift+Super+F5", "Shift+Super+F5"},
      {"Meta+space", "Super+Space"},
      {"Cmd+Command+Q", "Super+Q"},
      {"Ctrl+Ctrl+7", "Ctrl+7"},
      {"F24", "F24"},
      {"Alt+Return", "Alt+Enter"},
      {"esc", "Escape"},
      {"Del", "Delete"},
      {"ArrowLeft", "Left"},
      {"Ctrl+Plus", "Ctrl+Plus"},
      {"Ctrl+-", "Ctrl+Minus"},
      {"Ctrl+=", "Ctrl+Equal"},
      {"Alt+,", "Alt+Comma"},
      {"Alt+/", "Alt+Slash"},
      {"MediaPlayPause", "MediaPlayPause"},
      {"MediaPreviousTrack", "MediaPrevTrack"},
      {"Shift+volumeup", "Shift+VolumeUp"},
      {"", "error: the accelerator is empty"},
      {"  ", "error: the accelerator is empty"},
      {"Ctrl+", "error: empty part in accelerator \"Ctrl+\""},
      {"Ctrl++K", "error: empty part in accelerator \"Ctrl++K\""},
      {"Hyper+K", "error: unknown modifier \"Hyper\""},
      {"Ctrl+Foo", "error: unknown key \"Foo\""},
      {"F25", "error: unknown key \"F25\""},
      {"F0", "error: unknown key \"F0\""},
      {"Ctrl+K+L", "error: accelerator \"Ctrl+K+L\" has two keys: K and L"},
      {"Ctrl+Alt", "error: accelerator \"Ctrl+Alt\" has no key"},
      {"+", "error: empty part in accelerator \"+\""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // accelerator tells which row failed.
  for (const auto& [accelerator, expected] : cases) EXPECT_EQ(parsed(accelerator), expected) << accelerator;
}

TEST(AcceleratorParser, EveryKeyNameParsesBackToItsKey) {
  // Walks the raw enum values from 0 up to volume_mute, so this relies on the keys being numbered
  // without gaps and on volume_mute being the last. A key added after it would not be covered.
  for (auto raw = 0U; raw <= static_cast<unsigned>(fw::Key::volume_mute); ++raw) {
    const fw::Shortcut shortcut{fw::kModControl | fw::kModSuper, static_cast<fw::Key>(raw)};
    const auto back = fw::parse_shortcut(fw::shortcut_text(shortcut));
    // Must stop here on failure, as the next line dereferences the result.
    ASSERT_TRUE(back) << fw::shortcut_text(shortcut) << ": " << back.error();
    EXPECT_EQ(*back, shortcut) << fw::shortcut_text(shortcut);
  }
}

// ---------------------------------------------------------------- the app

using test::LogCapture;

// Log targets that tell the command's lines from those of the press handler; the log checks match
// on target as well as on level and text.
constexpr std::string_view kCommandTarget = "melvra_lib::modules::hotkeys";
constexpr std::string_view kHandlerTarget = "melvra::app::shortcuts";

// Runs on a thread of its own while the app's loop runs, as the pages and
// the user: invokes are handed to the main thread and waited for.
class Desk {
 public:
  // The backend is held by reference only, so whoever creates the desk must keep it alive; the
  // thread in `Hotkeys::run` does so through its captured shared pointer.
  Desk(fw::AppHandle app, fw::model::ModelBackend& backend, std::shared_ptr<fw::model::ModelShortcutHost> host)
      : app_(std::move(app)), backend_(backend), host_(std::move(host)) {}

  // Blocks the calling thread until the command is answered. It must not be called on the main
  // thread: the posted task could then never run and the wait would not end.
  Answer call(const std::string& command, Json args, const std::string& window = "main") {
    // Shared between this frame and the resolver, because `future.get()` may return and end the
    // frame while `set_value` is still finishing on another thread.
    auto answer = std::make_shared<std::promise<fw::Result<Json>>>();
    auto future = answer->get_future();
    fw::AppCore& core = app_.core();
    app_.post([&core, answer, command, args = std::move(args), window]() mutable {
      fw::Invoke invoke;
      invoke.command = command;
      invoke.body = std::move(args);
      invoke.window = window;
      invoke.webview = window;
      invoke.origin = fw::Origin::app();
      invoke.resolver = fw::Resolver([answer](fw::Result<Json> result) { answer->set_value(std::move(result)); });
      // Enters where the engine delivers a page's invoke, so the permission checks and the plugin
      // routing apply to the calls made here.
      static_cast<fw::EngineHost&>(core).on_invoke(std::move(invoke));
    });
    return future.get();
  }
  // The argument and the tag inside it share a name, so the body becomes {"action": {"action":
  // "register", ...}}.
  Answer hotkey(Json action) { return call("hotkey", Json{{"action", std::move(action)}}); }
  Answer bind(std::string accelerator, std::string id) {
    return hotkey({{"action", "register"}, {"accelerator", std::move(accelerator)}, {"id", std::move(id)}});
  }
  // The text travels in the field named `id`, but the command reads it as an accelerator, not as
  // the action id given to `bind`.
  Answer release(std::string text) { return hotkey({{"action", "unregister"}, {"id", std::move(text)}}); }

  // The user at the keyboard.
  fw::Result<> press(std::string accelerator, ShortcutState state = kPressed) {
    // Two results are nested: the outer one tells whether the main thread ran the task, the inner
    // one is the host's own answer, such as "Ctrl+Alt+K is not registered".
    auto done = app_.run_on_main([this, accelerator, state] { return host_->press(accelerator, state); });
    if (!done) return std::unexpected(done.error());
    return *done;
  }
  // Presses and lets go.
  void stroke(const std::string& accelerator) {
    // The release matters as much as the press: without it, the next press of the same keys would
    // count as a repeat and send nothing.
    EXPECT_TRUE(press(accelerator, kPressed)) << accelerator;
    EXPECT_TRUE(press(accelerator, kReleased)) << accelerator;
  }

  // Every "hotkey-action" the pages received so far, in order. Read on the
  // main thread after what a press queued there.
  std::vector<std::string> actions() {
    // Dereferenced without a check, so it may be called only while the loop still runs, that is,
    // inside the body given to `run`.
    return *app_.run_on_main([this] {
      std::vector<std::string> ids;
      for (const auto& event : backend_.event_log()) {
        if (event.name != kHotkeyActionEvent) continue;
        // Checked while collecting, so each test that sees an action also verifies that it was
        // sent to all targets rather than to a single window.
        EXPECT_EQ(event.target, "*");
        ids.push_back(event.payload.get<std::string>());
      }
      return ids;
    });
  }

  fw::model::ModelShortcutHost& host() { return *host_; }
  const fw::AppHandle& app() const { return app_; }

 private:
  fw::AppHandle app_;
  fw::model::ModelBackend& backend_;
  std::shared_ptr<fw::model::ModelShortcutHost> host_;
};

class Hotkeys : public ::testing::Test {
 protected:
  // Builds the program's context with the global-shortcut plugin and, unless
  // told otherwise, a model shortcut host; runs `body` as the pages would
  // while the loop runs.
  void run(const std::function<void(Desk&)>& body, bool with_host = true) {
    // Both models are created here and shared with the desk's thread, which drives the same
    // objects the program talks to.
    auto backend = std::make_shared<fw::model::ModelBackend>();
    auto host = std::make_shared<fw::model::ModelShortcutHost>();
    fw::Builder builder;
    builder.plugin(fw::plugins::global_shortcut(&on_global_shortcut));
    // Without this the desk still has its model host, but the program finds none.
    if (with_host) builder.manage<fw::ShortcutHost>(host);
    builder.invoke_handler([](const fw::AppHandle& app, fw::Invoke invoke) {
      // Returning false leaves any other command unclaimed by this handler.
      if (invoke.command != kHotkeyCommand) return false;
      app.spawn([app, invoke = std::move(invoke)]() mutable -> core::Task<void> {
        // Copied before the invoke is moved into the command, since the reply is sent after the
        // command has finished with it.
        const fw::Resolver resolver = invoke.resolver;
        auto running = hotkey_command(app, std::move(invoke));
        auto reply = co_await std::move(running);
        fw::answer_with(resolver, std::move(reply));
      });
      return true;
    });
    builder.setup([&body, backend, host](const fw::AppHandle& app) -> fw::Result<> {
      // The body needs a thread of its own because its calls wait for the main thread, which is
      // about to enter the loop. Capturing `body` by reference works because `run` returns only
      // after the loop ends, and the loop is ended by this thread once the body is done.
      std::thread([&body, backend, host, app] {
        Desk desk(app, *backend, host);
        // The registries live as long as the process: every test starts
        // with none.
        EXPECT_EQ(desk.hotkey({{"action", "unregister_all"}}), kSuccess);
        body(desk);
        // Reached even when an ASSERT in the body fails, as that returns from the body's lambda
        // alone. Without this call the loop would keep running and the test would hang.
        app.exit(0);
      }).detach();
      return {};
    });
    auto built = builder.build(config::generated_context(), backend);
    ASSERT_TRUE(built) << built.error();
    // Blocks until the desk's thread calls `exit(0)`, whose code comes back here. Log checks
    // placed after `run` therefore see everything the body caused.
    EXPECT_EQ(built->run(), 0);
  }

  // A new capture for each test, in place before the program is built, so lines from an earlier
  // test can't satisfy a check.
  LogCapture log_;
};

TEST_F(Hotkeys, APressEmitsItsActionOnceUntilTheKeysAreLetGo) {
  // The sequence is press, press, release, press. The second press is swallowed as a repeat, the
  // release sends nothing but re-arms the shortcut, and the last press brings the count to two.
  run([&](Desk& desk) {
    EXPECT_EQ(desk.bind("CmdOrCtrl+Alt+K", "play-pause"), kSuccess);
    EXPECT_THAT(desk.host().registered(), ElementsAre("Ctrl+Alt+K"));
    ASSERT_TRUE(desk.press("Ctrl+Alt+K"));
    ASSERT_TRUE(desk.press("Ctrl+Alt+K"));  // held: the key repeats
    EXPECT_THAT(desk.actions(), ElementsAre("play-pause"));
    ASSERT_TRUE(desk.press("Ctrl+Alt+K", kReleased));
    EXPECT_THAT(desk.actions(), ElementsAre("play-pause"));
    ASSERT_TRUE(desk.press("Ctrl+Alt+K"));
    EXPECT_THAT(desk.actions(), ElementsAre("play-pause", "play-pause"));
  });
  // The command logs the text as it was typed next to its canonical form; the handler knows the
  // canonical form.
  EXPECT_TRUE(log_.has(log::Level::info, kCommandTarget,
                       "[io] / hotkey CmdOrCtrl+Alt+K registered as Ctrl+Alt+K for action: play-pause"));
  EXPECT_TRUE(log_.has(log::Level::info, kHandlerTarget, "[io] / hotkey Ctrl+Alt+K pressed -> play-pause"));
}

TEST_F(Hotkeys, RegisteringACombinationAgainRebindsItAndAnActionMayHaveSeveral) {
  run([&](Desk& desk) {
    EXPECT_EQ(desk.bind("CmdOrCtrl+Shift+N", "next"), kSuccess);
    // Another spelling of the combination bound just above: both reduce to "Ctrl+Shift+N", so the
    // host keeps one registration and "prev" replaces "next".
    EXPECT_EQ(desk.bind("shift+control+n", "prev"), kSuccess);
    EXPECT_EQ(desk.bind("Alt+P", "play-pause"), kSuccess);
    EXPECT_EQ(desk.bind("Alt+Shift+P", "play-pause"), kSuccess);
    EXPECT_THAT(desk.host().registered(), UnorderedElementsAre("Ctrl+Shift+N", "Alt+P", "Alt+Shift+P"));
    desk.stroke("Ctrl+Shift+N");
    desk.stroke("Alt+P");
    desk.stroke("Alt+Shift+P");
    EXPECT_THAT(desk.actions(), ElementsAre("prev", "play-pause", "play-pause"));
  });
  EXPECT_TRUE(log_.has(log::Level::info, kCommandTarget,
                       "[io] / hotkey shift+control+n was already registered, unregistering first"));
}

TEST_F(Hotkeys, ARegistrationStartsWithTheKeysUp) {
  run([&](Desk& desk) {
    // The keys are never released in this test. If the second registration kept the held state,
    // the second press would pass for a repeat and only one "like" would arrive.
    EXPECT_EQ(desk.bind("Ctrl+Alt+L", "like"), kSuccess);
    ASSERT_TRUE(desk.press("Ctrl+Alt+L"));
    // Registered again while held: the next press is a new one.
    EXPECT_EQ(desk.bind("Ctrl+Alt+L", "like"), kSuccess);
    ASSERT_TRUE(desk.press("Ctrl+Alt+L"));
    EXPECT_THAT(desk.actions(), ElementsAre("like", "like"));
  });
}

TEST_F(Hotkeys, UnregisterTakesTheAcceleratorTextNotTheActionId) {
  run([&](Desk& desk) {
    EXPECT_EQ(desk.bind("Ctrl+Alt+K", "next"), kSuccess);
    // "next" is no key name, so it doesn't parse; the command logs that and still answers success,
    // leaving the registration alone.
    EXPECT_EQ(desk.release("next"), kSuccess);
    EXPECT_EQ(desk.release("Ctrl+Alt+J"), kSuccess);
    EXPECT_THAT(desk.host().registered(), ElementsAre("Ctrl+Alt+K"));
    // Matched by the parsed combination, so a spelling other than the one used to register
    // releases it.
    EXPECT_EQ(desk.release("control+alt+k"), kSuccess);
    EXPECT_THAT(desk.host().registered(), IsEmpty());
    EXPECT_EQ(desk.press("Ctrl+Alt+K"), std::unexpected(std::string("Ctrl+Alt+K is not registered")));
    EXPECT_THAT(desk.actions(), IsEmpty());
  });
  EXPECT_TRUE(
      log_.has(log::Level::info, kCommandTarget, "[io] / invalid hotkey accelerator next: unknown key \"next\""));
  EXPECT_TRUE(log_.has(log::Level::info, kCommandTarget, "[io] / hotkey Ctrl+Alt+J was not registered"));
  EXPECT_TRUE(log_.has(log::Level::info, kCommandTarget, "[io] / hotkey control+alt+k unregistered"));
}

TEST_F(Hotkeys, UnregisterAllReleasesEveryShortcut) {
  run([&](Desk& desk) {
    EXPECT_EQ(desk.bind("Ctrl+Alt+1", "seek-back"), kSuccess);
    EXPECT_EQ(desk.bind("Ctrl+Alt+2", "seek-forward"), kSuccess);
    EXPECT_EQ(desk.hotkey({{"action", "unregister_all"}}), kSuccess);
    EXPECT_THAT(desk.host().registered(), IsEmpty());
    // A shortcut the pages claim later has no binding any more.
    EXPECT_EQ(desk.call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Alt+1"}}}), Answer(Json(nullptr)));
    desk.stroke("Ctrl+Alt+1");
    EXPECT_THAT(desk.actions(), IsEmpty());
  });
  EXPECT_TRUE(log_.has(log::Level::info, kCommandTarget, "[io] / all hotkeys unregistered"));
}

TEST_F(Hotkeys, FailuresOfTheFacilityAnswerTheirTextsAndKeepTheRegistries) {
  run([&](Desk& desk) {
    // The answer quotes the accelerator as typed, while the parser's reason goes to the log.
    EXPECT_EQ(desk.bind("Ctrl+Foo", "next"), fails("Invalid accelerator format: Ctrl+Foo"));

    // Affects a single call: the claim of the same combination a few lines below succeeds.
    desk.host().fail_next("register", "Ctrl+Alt+B is already taken by another program");
    EXPECT_EQ(desk.bind("Ctrl+Alt+B", "like"),
              fails("Failed to register hotkey: Ctrl+Alt+B is already taken by another program"));
    // The binding stays: once the combination is claimed, it is "like".
    EXPECT_EQ(desk.call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Alt+B"}}}), Answer(Json(nullptr)));
    desk.stroke("Ctrl+Alt+B");

    EXPECT_EQ(desk.bind("Ctrl+Alt+V", "volume-up"), kSuccess);
    desk.host().fail_next("unregister", "busy");
    // Rebinding releases the old registration first. When that fails the command stops before
    // storing the new action, so the combination keeps "volume-up".
    EXPECT_EQ(desk.bind("Ctrl+Alt+V", "volume-down"), fails("Failed to unregister existing hotkey: busy"));
    desk.host().fail_next("unregister", "busy");
    EXPECT_EQ(desk.release("Ctrl+Alt+V"), fails("Failed to unregister hotkey: busy"));
    desk.host().fail_next("unregister_all", "busy");
    EXPECT_EQ(desk.hotkey({{"action", "unregister_all"}}), fails("Failed to unregister all hotkeys: busy"));
    desk.stroke("Ctrl+Alt+V");
    // Both refused releases left "Ctrl+Alt+V" claimed, and its stroke still gives "volume-up"; the
    // "like" before it comes from the binding kept after the refused registration.
    EXPECT_THAT(desk.host().registered(), ElementsAre("Ctrl+Alt+B", "Ctrl+Alt+V"));
    EXPECT_THAT(desk.actions(), ElementsAre("like", "volume-up"));
  });
  EXPECT_TRUE(
      log_.has(log::Level::info, kCommandTarget, "[io] / invalid hotkey accelerator Ctrl+Foo: unknown key \"Foo\""));
}

TEST_F(Hotkeys, ArgumentsAreReadAsATaggedAction) {
  run([&](Desk& desk) {
    EXPECT_EQ(desk.call("hotkey", Json::object()), fails(core::args::missing("action", "hotkey")));
    EXPECT_THAT(desk.hotkey({{"action", "toggle"}}).error(), HasSubstr("unknown variant `toggle`"));
    EXPECT_THAT(desk.hotkey({{"action", "register"}, {"accelerator", "Alt+K"}}).error(),
                HasSubstr("missing field `id`"));
    EXPECT_THAT(desk.hotkey({{"action", "register"}, {"accelerator", 5}, {"id", "x"}}).error(),
                HasSubstr("invalid type: integer `5`"));
    // Fields the action doesn't know are ignored.
    EXPECT_EQ(desk.hotkey({{"action", "unregister_all"}, {"extra", true}}), kSuccess);
    // The action may also be an array: the tag first, then the fields in order, here accelerator
    // and id.
    EXPECT_EQ(desk.hotkey(Json::array({"register", "Alt+K", "next"})), kSuccess);
    EXPECT_THAT(desk.host().registered(), ElementsAre("Alt+K"));
  });
}

TEST_F(Hotkeys, APressWithoutTheMainWindowSendsNothing) {
  run([&](Desk& desk) {
    EXPECT_EQ(desk.bind("Ctrl+Alt+O", "toggle-overlay"), kSuccess);
    // The shortcut stays registered with the host, so the press still reaches the handler, which
    // looks for the main window before sending and logs an error when it is gone.
    ASSERT_TRUE(desk.app().window("main")->destroy());
    desk.stroke("Ctrl+Alt+O");
    EXPECT_THAT(desk.actions(), IsEmpty());
  });
  EXPECT_TRUE(log_.has(log::Level::error, kHandlerTarget, "[win] / main window not found for hotkey action"));
}

TEST_F(Hotkeys, ThePluginsPageCommandsFollowThePermissionData) {
  run([&](Desk& desk) {
    const auto plugin = [&desk](std::string command, Json args, std::string window = "main") {
      return desk.call("plugin:global-shortcut|" + command, std::move(args), window);
    };
    EXPECT_EQ(plugin("is_registered", {{"shortcut", "Ctrl+Alt+1"}}), Answer(Json(false)));
    EXPECT_EQ(plugin("register", {{"shortcuts", {"Ctrl+Alt+1", "Ctrl+Alt+2"}}}), Answer(Json(nullptr)));
    EXPECT_EQ(plugin("is_registered", {{"shortcut", "control+alt+1"}}), Answer(Json(true)));
    // All or none.
    EXPECT_EQ(plugin("register", {{"shortcuts", {"Ctrl+Alt+3", "Ctrl+Alt+2"}}}),
              fails("Ctrl+Alt+2 is already registered"));
    EXPECT_EQ(plugin("register", {{"shortcuts", {"Ctrl+Alt+3", "Ctrl+Nope"}}}), fails("unknown key \"Nope\""));
    EXPECT_THAT(plugin("register", {{"shortcuts", "Ctrl+Alt+3"}}).error(),
                HasSubstr("invalid args `shortcuts` for command `register`"));
    EXPECT_THAT(desk.host().registered(), ElementsAre("Ctrl+Alt+1", "Ctrl+Alt+2"));
    // Unbound shortcuts reach the handler and go no further.
    desk.stroke("Ctrl+Alt+1");
    EXPECT_THAT(desk.actions(), IsEmpty());

    // Permissions go by command and by window: "main" may register but not unregister,
    // "miniplayer" may not register, and "auth" may call unregister_all, which also drops what
    // "main" claimed.
    EXPECT_THAT(plugin("unregister", {{"shortcuts", {"Ctrl+Alt+1"}}}).error(), HasSubstr("not allowed by ACL"));
    EXPECT_THAT(plugin("register", {{"shortcuts", {"Ctrl+Alt+4"}}}, "miniplayer").error(),
                HasSubstr("not allowed by ACL"));
    EXPECT_EQ(plugin("unregister_all", Json::object(), "auth"), Answer(Json(nullptr)));
    EXPECT_THAT(desk.host().registered(), IsEmpty());
  });
}

TEST_F(Hotkeys, WithoutAShortcutHostRegisteringFails) {
  run(
      [&](Desk& desk) {
        const std::string unavailable(fw::plugins::kNoShortcutHostText);
        // The command puts its own prefix before the plugin's text, while the page command further
        // down answers that text bare.
        EXPECT_EQ(desk.bind("Ctrl+Alt+K", "next"), fails("Failed to register hotkey: " + unavailable));
        // With no host nothing can be registered, so releasing counts as done and is_registered
        // answers false; only claiming a shortcut is an error.
        EXPECT_EQ(desk.release("Ctrl+Alt+K"), kSuccess);
        EXPECT_EQ(desk.call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Alt+K"}}}), fails(unavailable));
        EXPECT_EQ(desk.call("plugin:global-shortcut|is_registered", {{"shortcut", "Ctrl+Alt+K"}}),
                  Answer(Json(false)));
      },
      /*with_host=*/false);
}

}  // namespace
}  // namespace melvra::modules
