// The window command and the miniplayer on the model back end: the action
// table, the main window's state, the miniplayer's life and the end of the
// program.
#include "modules/window_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "modules/overlay.h"
#include "modules/overlay_config.h"
#include "support/answer.h"
#include "support/model_app.h"

namespace melvra::modules {
namespace {

using fw::Json;
using test::Answer;
using test::fails;
using namespace std::chrono_literals;

using test::kBodyDone;

// Each test drives the command through a whole app: run() builds it and starts the body, call()
// sends one command and waits for its answer, and state() reads the model's windows on the main
// thread. The miniplayer's state events collect in events_ meanwhile, for the body to compare with
// what it asked for.
class WindowCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The overlay's values are reached without an app, so they outlive the one a test ran.
    // Clearing them keeps an overlay configured or toggled in one test out of the next.
    overlay_config().set(std::nullopt);
    overlay_toggle_time().set(std::nullopt);
    overlay_handler_installed().store(false);
  }

  // Runs the app on the model back end with the program's declared windows
  // (or `windows`); `body` runs on a thread of its own, as a task would.
  int run(const std::function<void(const fw::AppHandle&)>& body,
          std::optional<std::vector<fw::WindowDeclaration>> windows = std::nullopt) {
    auto context = config::generated_context();
    // No list and an empty list differ: without one the program's own windows stay, while an empty
    // one starts the app with no window at all.
    if (windows) context.windows = std::move(*windows);
    // A new back end for each run, so no window is carried over; it is kept in a member because
    // state() and the test bodies reach the model through it.
    backend_ = std::make_shared<fw::model::ModelBackend>();
    fw::Builder builder;
    return test::run_model_app(builder, std::move(context), backend_, body, [this](const fw::AppHandle& app) {
      app.listen(std::string(kMiniplayerStateEvent), [this](const fw::Event& event) {
        // The body reads the events from its own thread, so the listener appends under the lock
        // and then wakes wait_for_events().
        std::lock_guard lock(mutex_);
        events_.push_back(event.payload);
        changed_.notify_all();
      });
    });
  }

  // Blocks the calling thread until the command is done, then folds the result into one Answer: an
  // error becomes fails(text), a reply its JSON. A reply of another kind than JSON would throw in
  // std::get.
  static Answer call(const fw::AppHandle& app, Json args) {
    fw::Invoke invoke;
    invoke.command = "window";
    invoke.body = std::move(args);
    auto reply = app.runtime().block_on(window_command(app, std::move(invoke)));
    if (!reply) return fails(reply.error());
    return std::get<Json>(*reply);
  }

  // The model's record of a window; none when it does not exist.
  std::optional<fw::model::ModelWindowState> state(const fw::AppHandle& app, std::string_view label) {
    // The outer dereference unwraps the result of the main-thread run; the optional inside it says
    // whether the window exists. The state is returned by value, so it does not follow later
    // changes and has to be taken again after each action.
    return *app.run_on_main([&]() -> std::optional<fw::model::ModelWindowState> {
      const auto window = backend_->model_window(label);
      if (!window) return std::nullopt;
      return window->state();
    });
  }
  // A failed ASSERT leaves only this helper; the body that called it goes on.
  void on_main(const fw::AppHandle& app, const std::function<void()>& job) { ASSERT_TRUE(app.run_on_main(job)); }

  // Hands out a copy made under the lock, so a test can compare it while the listener goes on
  // appending.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The count is the total since the test began, not the number still to come, and events that are
  // already there satisfy it at once. After ten seconds without enough of them the answer is
  // false.
  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
  }

  std::shared_ptr<fw::model::ModelBackend> backend_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_ and never cleared: gtest makes a new fixture for each test, so it starts
  // empty.
  std::vector<Json> events_;
};

const Json kSuccess = {{"success", true}};

// All steps run in order on one app, so the window's flags in a row are what the rows before it
// have built up.
TEST_F(WindowCommand, ActionsAreMatchedExactlyAndActOnTheMainWindow) {
  struct Step {
    Json args;
    Answer answer;
    bool minimized, maximized;  // the main window afterwards
  };
  // For example, row two maximizes, row three reads that back and row four undoes it. "Minimize"
  // and "minimize " leave the window as it was, so neither case nor blanks are forgiven. After the
  // real minimize the flag stays true, which shows that the later actions do not touch the window.
  // The payloads differ in type to show that these actions accept whatever comes with them.
  const Step steps[] = {
      {{{"action", "get_state"}}, Json{{"isMaximized", false}, {"isFullScreen", false}}, false, false},
      {{{"action", "toggle_maximize"}, {"payload", 7}}, kSuccess, false, true},
      {{{"action", "get_state"}, {"payload", "text"}}, Json{{"isMaximized", true}, {"isFullScreen", false}}, false, true},
      {{{"action", "toggle_maximize"}, {"payload", nullptr}}, kSuccess, false, false},
      {{{"action", "Minimize"}}, fails("Unknown action: Minimize"), false, false},
      {{{"action", "minimize "}}, fails("Unknown action: minimize "), false, false},
      {{{"action", ""}}, fails("Unknown action: "), false, false},
      {{{"action", "minimize"}, {"payload", {1, 2}}}, kSuccess, true, false},
      {{{"action", "save_state"}, {"payload", {{"a", 1}}}}, kSuccess, true, false},
      {{{"action", "set_native_transparency"}}, kSuccess, true, false},
      {{{"action", "enable_native_transparency"}}, kSuccess, true, false},
      {{{"action", "disable_native_transparency"}, {"payload", true}}, kSuccess, true, false},
      {{{"action", "optimize_memory"}}, kSuccess, true, false},
      {{{"payload", "minimize"}},
       fails("invalid args `action` for command `window`: command window missing required key action"), true, false},
  };
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& step : steps) {
                EXPECT_EQ(call(app, step.args), step.answer) << step.args.dump();
                const auto main = state(app, "main");
                ASSERT_TRUE(main);
                EXPECT_EQ(main->minimized, step.minimized) << step.args.dump();
                EXPECT_EQ(main->maximized, step.maximized) << step.args.dump();
              }
              // A wrong type is refused with the reader's text, naming key and command.
              const auto wrong = call(app, {{"action", 5}});
              ASSERT_FALSE(wrong);
              // Only the start is compared, since the rest is the JSON reader's own wording.
              EXPECT_THAT(wrong.error(), ::testing::StartsWith("invalid args `action` for command `window`: "));
              // None of the actions above may report a miniplayer change.
              EXPECT_TRUE(events().empty());
            }),
            kBodyDone);
}

TEST_F(WindowCommand, CloseAsksTheMainWindowAsItsFrameWould) {
  int requests = 0;
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              on_main(app, [&] {
                // The handler is installed on the main thread before the command is sent, so the
                // request cannot be missed.
                backend_->model_window("main")->on_event([&](const fw::WindowEvent& event) {
                  if (const auto* close = std::get_if<fw::WindowEvent::CloseRequested>(&event.kind)) {
                    ++requests;
                    *close->prevent = true;  // what hiding to the tray does
                  }
                });
              });
              EXPECT_EQ(call(app, {{"action", "close"}}), Answer(kSuccess));
              EXPECT_TRUE(state(app, "main")) << "a prevented close keeps the window";
            }),
            kBodyDone);
  // Zero would mean that the action passed the handler by, two that it asked twice.
  EXPECT_EQ(requests, 1);
}

// With no declared windows there is no "main": the state is an empty object rather than two false
// values, and the other actions succeed with nothing to act on.
TEST_F(WindowCommand, WithoutAMainWindowStateIsEmptyAndMainActionsStillSucceed) {
  EXPECT_EQ(run(
                [&](const fw::AppHandle& app) {
                  EXPECT_EQ(call(app, {{"action", "get_state"}}), Answer(Json::object()));
                  for (const char* action : {"minimize", "toggle_maximize", "close"}) {
                    EXPECT_EQ(call(app, {{"action", action}}), Answer(kSuccess)) << action;
                  }
                },
                std::vector<fw::WindowDeclaration>{}),
            kBodyDone);
}

TEST_F(WindowCommand, AFullScreenMainIsReportedWithACapitalS) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              on_main(app, [&] { backend_->model_window("main")->user_fullscreen(true); });
              EXPECT_EQ(call(app, {{"action", "get_state"}}), Answer(Json{{"isMaximized", false}, {"isFullScreen", true}}));
              // A failing query counts as false.
              on_main(app, [&] { backend_->fail_next("window.is_fullscreen", "gone"); });
              // The model's window is still full screen, so this false comes from the failed query
              // and not from the window.
              EXPECT_EQ(call(app, {{"action", "get_state"}}), Answer(Json{{"isMaximized", false}, {"isFullScreen", false}}));
            }),
            kBodyDone);
}

TEST_F(WindowCommand, TheMiniplayerIsMadeOnceThenShownAndHiddenWithItsEvents) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              // The miniplayer does not exist at the start; the first toggle makes it.
              EXPECT_FALSE(state(app, "miniplayer"));
              EXPECT_EQ(call(app, {{"action", "toggle_miniplayer"}}), Answer(Json{{"active", true}}));
              const auto shown = state(app, "miniplayer");
              ASSERT_TRUE(shown);
              EXPECT_TRUE(shown->visible);
              EXPECT_TRUE(shown->focused);
              EXPECT_TRUE(shown->always_on_top);
              EXPECT_FALSE(shown->shadow);
              EXPECT_EQ(shown->size, (fw::Size{300, 300}));
              EXPECT_EQ(shown->min_size, (fw::Size{200, 56}));

              // Kept to compare identity later: a window built anew under the same label would
              // differ from it.
              const auto first = *app.run_on_main([&] { return backend_->model_window("miniplayer"); });
              EXPECT_EQ(call(app, {{"action", "toggle_miniplayer"}}), Answer(Json{{"active", false}}));
              EXPECT_FALSE(state(app, "miniplayer")->visible);
              EXPECT_EQ(call(app, {{"action", "toggle_miniplayer"}}), Answer(Json{{"active", true}}));
              EXPECT_EQ(*app.run_on_main([&] { return backend_->model_window("miniplayer"); }), first)
                  << "the same window is shown again";
              // One event for each toggle, hiding included. They are read without waiting, so each
              // must have been delivered by the time its command is answered.
              EXPECT_EQ(events(), (std::vector<Json>{{{"active", true}}, {{"active", false}}, {{"active", true}}}));

              // The declaration is looked up by label and copied on the main thread; at() throws
              // if the miniplayer was never recorded there.
              const auto declared = *app.run_on_main([&] { return app.core().window_declarations.at("miniplayer"); });
              EXPECT_EQ(declared.url, "miniplayer.html");
              EXPECT_EQ(declared.title, "Miniplayer");
              EXPECT_TRUE(declared.resizable);
              EXPECT_FALSE(declared.maximizable);
              EXPECT_TRUE(declared.minimizable);
              EXPECT_TRUE(declared.closable);
              EXPECT_FALSE(declared.decorations);
              EXPECT_TRUE(declared.transparent);
              // Declared hidden and without focus, although the state above was visible and
              // focused: showing and focusing are steps after the creation.
              EXPECT_FALSE(declared.visible);
              EXPECT_FALSE(declared.focus);
              EXPECT_TRUE(declared.center);
              EXPECT_FALSE(declared.fullscreen);
              EXPECT_FALSE(declared.maximized);
              EXPECT_EQ(declared.additional_browser_args, std::string(config::kAdditionalBrowserArgs));
            }),
            kBodyDone);
}

TEST_F(WindowCommand, ClosingTheMiniplayerHidesItAndTheNextToggleShowsItAgain) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              ASSERT_EQ(call(app, {{"action", "toggle_miniplayer"}}), Answer(Json{{"active", true}}));
              on_main(app, [&] { backend_->model_window("miniplayer")->user_close(); });
              // The close comes from the window and not from a command, so there is no answer to
              // wait for. The two events are the toggle's true and the close's false.
              ASSERT_TRUE(wait_for_events(2));
              EXPECT_EQ(events().back(), (Json{{"active", false}}));
              const auto closed = state(app, "miniplayer");
              ASSERT_TRUE(closed) << "the close is prevented: the window lives on";
              EXPECT_FALSE(closed->visible);
              // The window still exists here, so the toggle goes by whether it is visible, not by
              // whether it is there.
              EXPECT_EQ(call(app, {{"action", "toggle_miniplayer"}}), Answer(Json{{"active", true}}));
              EXPECT_TRUE(state(app, "miniplayer")->visible);
            }),
            kBodyDone);
}

TEST_F(WindowCommand, AMiniplayerThatCannotBeBuiltIsReportedAndTriedAgain) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              on_main(app, [&] { backend_->fail_next("window.create", "no compositor"); });
              EXPECT_EQ(call(app, {{"action", "toggle_miniplayer"}}),
                        fails("Failed to create miniplayer window: no compositor"));
              // A failed creation sends no event, so listeners are not told of a miniplayer that
              // is not there.
              EXPECT_TRUE(events().empty());
              // The second try succeeds under the same label, so the failure left nothing behind
              // that blocks it.
              EXPECT_EQ(call(app, {{"action", "toggle_miniplayer"}}), Answer(Json{{"active", true}}));
            }),
            kBodyDone);
}

TEST_F(WindowCommand, ToggleOverlayAnswersIsOverlayOrTheOverlayError) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              // SetUp has cleared the configuration, so the first toggle has nothing to show.
              EXPECT_EQ(call(app, {{"action", "toggle_overlay"}}), fails(std::string(kOverlayNotConfigured)));
              // Puts the toggle time back to none, as SetUp does, so the second toggle starts like
              // a first one.
              overlay_toggle_time().set(std::nullopt);
              store_overlay_config({"island", "top-left", 1.0, std::nullopt, std::nullopt, std::nullopt});
              EXPECT_EQ(call(app, {{"action", "toggle_overlay"}}), Answer(Json{{"is_overlay", true}}));
              EXPECT_TRUE(state(app, "overlay")->visible);
            }),
            kBodyDone);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Only remembers the value; the variable changes in set(). The name is kept as a pointer, so it
  // must outlive the guard, as a literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied into a string, because a later setenv may change or free what getenv returned.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvGuard() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }
  void set(const std::optional<std::string>& value) const {
    if (value) ::setenv(name_, value->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // None means the variable was unset, and the destructor then removes it instead of leaving it
  // empty.
  std::optional<std::string> saved_;
};

TEST(DeviceName, ComesFromComputerNameThenHostNameThenTheMachineThenAFixedText) {
  struct Case {
    std::optional<std::string> computer, host, machine;
    std::string name;
  };
  // Each source is trimmed, and one that is unset, blank or not UTF-8 passes the turn to the next.
  // "   " trims to nothing, so "host-1" wins; the blank inside "studio pc" stays. Trimming covers
  // Unicode spaces such as U+00A0 and U+3000. In "\xc3\x28" the first byte opens a two-byte
  // sequence that the second cannot continue, so the fixed text is used.
  const Case cases[] = {
      {" \tstudio pc\n", "ignored", "box", "studio pc"},
      {"   ", "host-1", "box", "host-1"},
      {"", " host-2 ", std::nullopt, "host-2"},
      {"\xff\xfe", "host-3", "box", "host-3"},  // not UTF-8
      {"\u00a0\u3000name\u2009", std::nullopt, std::nullopt, "name"},
      {std::nullopt, "\t", " box-1\n", "box-1"},
      {std::nullopt, std::nullopt, "box-2", "box-2"},
      {std::nullopt, std::nullopt, "\xc3\x28", "Linux PC"},  // the machine's name is checked the same way
      {std::nullopt, "\t", "  ", "Linux PC"},
      {std::nullopt, std::nullopt, std::nullopt, "Linux PC"},
  };
  for (const auto& c : cases) {
    // Stands in for the environment, so the cases run without changing the process's own
    // variables.
    const auto variable = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "COMPUTERNAME") return c.computer;
      if (name == "HOSTNAME") return c.host;
      return std::nullopt;
    };
    EXPECT_EQ(device_name_from(variable, c.machine), c.name)
        << c.computer.value_or("<unset>") << " / " << c.host.value_or("<unset>") << " / "
        << c.machine.value_or("<none>");
  }
}

TEST(DeviceName, FallsBackToTheHostNameOfThisMachine) {
  const EnvGuard computer("COMPUTERNAME");
  const EnvGuard host("HOSTNAME");
  // Both variables come before the machine's name, so either one left set would hide it.
  computer.set(std::nullopt);
  host.set(std::nullopt);
  char expected[256] = {};
  // A host name that is cut short may come without its terminator; the last byte, zeroed and not
  // offered to the call, keeps the text terminated.
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(get_device_name(), std::string(expected).empty() ? "Linux PC" : std::string(expected));
}

TEST_F(WindowCommand, GetDeviceNameAnswersTheName) {
  const EnvGuard computer("COMPUTERNAME");
  // Set before the app starts, so its threads find the value in place and the environment does not
  // change while they run.
  computer.set("desk");
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              EXPECT_EQ(call(app, {{"action", "get_device_name"}}), Answer(Json{{"name", "desk"}}));
            }),
            kBodyDone);
}

// In a process of its own: "exit" must end it with code 0 before any answer.
void exit_from_a_running_app() {
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::Builder builder;
  builder.setup([](const fw::AppHandle& app) -> fw::Result<> {
    // The command waits on a thread of its own so that setup can return and the loop can start.
    // The handle is captured by copy because the thread may outlive the parameter.
    std::thread([app] {
      fw::Invoke invoke;
      invoke.command = "window";
      invoke.body = Json{{"action", "exit"}};
      (void)app.runtime().block_on(window_command(app, std::move(invoke)));
      std::_Exit(3);  // answered: wrong
    }).detach();
    return {};
  });
  // The codes 3, 4 and 5 tell the wrong ends apart: the command was answered, the app was not
  // built, or the loop ended by itself.
  auto app = builder.build(config::generated_context(), backend);
  if (!app) std::_Exit(4);
  (void)app->run();
  std::_Exit(5);  // the loop ended instead
}

TEST(WindowCommandExit, EndsTheProcessAtOnceWithCodeZeroAndNoAnswer) {
  // This style runs the test program again for the child instead of only forking, which suits a
  // body that starts threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_from_a_running_app(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace melvra::modules
