// The dialog, link-opener and shell plugins on the model back end, with the
// program's own permission data: pages invoke them as they do in the app,
// the model dialog host plays the user, and a fake `xdg-open` first on PATH
// records what the real launcher started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/permissions.h"
#include "core/fd.h"
#include "core/files.h"
#include "framework/api/app.h"
#include "framework/api/app_core.h"
#include "framework/model/model_backend.h"
#include "framework/model/model_dialogs.h"
#include "framework/plugins/dialog.h"
#include "framework/plugins/opener.h"
#include "framework/run_within.h"
#include "support/answer.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

namespace stdfs = std::filesystem;
using model::DialogAnswer;
using model::ModelDialogHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- the environment: a temporary home whose bin/xdg-open records each call
// as one file (one argument a line) in calls/. Set up before any thread runs.

constexpr char kFakeOpener[] = R"(#!/bin/sh
calls="$(dirname "$0")/../calls"
mkdir -p "$calls"
for arg in "$@"; do printf '%s\n' "$arg"; done > "$calls/.$$"
mv "$calls/.$$" "$calls/$$"
)";

// The function-local statics create the folder, write the script and change PATH on the first call
// only. Later calls return the same home, so all tests in this process share one calls/ folder.
test::TempHome& environment() {
  static test::TempHome home;
  static const bool prepared = [] {
    // The name must be exactly xdg-open, and the mode below must make it executable, because it is
    // found by a search along PATH.
    const auto script = home.path() / "bin" / "xdg-open";
    test::write_file(script, kFakeOpener);
    ::chmod(script.c_str(), 0755);
    const char* path = ::getenv("PATH");
    // The folder is put in front of the old search path instead of replacing it, since the script
    // itself still needs dirname, mkdir and mv. With PATH unset the usual system folders stand in.
    const std::string search = (home.path() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    ::setenv("PATH", search.c_str(), 1);
    return true;
  }();
  (void)prepared;
  return home;
}
// This reference exists for its initialiser: it runs the setup during static initialisation,
// before main and so before a test starts a thread. Changing the environment while another thread
// reads it is a data race.
const test::TempHome& kEnvironment = environment();

stdfs::path calls_dir() { return environment().path() / "calls"; }

// Removes the whole folder; the script makes it again with mkdir -p. The error code overload keeps
// a failed removal from throwing.
void clear_calls() {
  std::error_code ignored;
  stdfs::remove_all(calls_dir(), ignored);
}

using test::lines_of;

// The argument lists the fake opener received, sorted, once `count` calls
// have finished (or the deadline passed).
std::vector<std::vector<std::string>> wait_for_calls(std::size_t count) {
  // Declared outside the predicate so that the last attempt's list is still there when the
  // deadline passes. The caller's comparison then shows what did arrive.
  std::vector<std::vector<std::string>> calls;
  (void)test::eventually(
      [&] {
        // The predicate runs repeatedly and reads the folder afresh each time; without this, calls
        // seen in an earlier round would be counted twice.
        calls.clear();
        // Until the first call is recorded the folder does not exist. The iterator then reports an
        // error, the loop is skipped and the next round tries again.
        std::error_code error;
        for (stdfs::directory_iterator it(calls_dir(), error), end; !error && it != end; it.increment(error)) {
          // The script writes to a name starting with a dot and renames it when done, so a dot
          // file may still be incomplete.
          if (it->path().filename().string().starts_with('.')) continue;
          calls.push_back(lines_of(test::read_file(it->path())));
        }
        // At least, not exactly: an extra call already recorded is returned as well and makes the
        // caller's comparison fail.
        return calls.size() >= count;
      },
      std::chrono::seconds(20));
  // Files are named by process id and directory order is unspecified, so only sorting gives the
  // tests a fixed order to compare with.
  std::ranges::sort(calls);
  return calls;
}

// ---- the app ----

struct Picked {
  // One call of the dialog plugin's scope callback. Files and folders arrive in separate lists,
  // and the defaulted comparison lets a test match whole records.
  std::vector<std::string> files;
  std::vector<std::string> folders;
  bool recursive = false;
  bool operator==(const Picked&) const = default;
};

// Each test passes a scenario to run(), which plays the pages through call() or invoke() on its
// own thread, while the test body checks the collected answers after run() has returned. The
// dialog host, the launch record and the reveal record are members, so both sides reach them.
class OpenPlugins : public ::testing::Test {
 protected:
  void SetUp() override { clear_calls(); }

  // Builds the app with the four windows and the program's permission data,
  // runs `scenario` on a thread of its own once the loop is ready and returns
  // when the scenario has ended the app.
  void run(std::function<void(const AppHandle&)> scenario) {
    Context context;
    context.identifier = "com.melvra.test";
    // The labels matter: the permission data grants commands per window, and the refusal test
    // relies on miniplayer and overlay lacking grants that main has.
    for (const char* label : {"main", "auth", "miniplayer", "overlay"}) {
      WindowDeclaration window;
      window.label = label;
      context.windows.push_back(window);
    }
    context.acl = std::make_shared<const acl::Tables>(config::resolved_tables());

    // Records the argument list and then really starts the program. The launched() list therefore
    // tells what was attempted, while wait_for_calls() tells what arrived at the fake opener.
    const plugins::Launcher launch = [this](const std::vector<std::string>& argv) {
      {
        std::lock_guard lock(mutex_);
        launched_.push_back(argv);
      }
      return plugins::spawn_detached(argv);
    };
    plugins::OpenerOptions opener;
    opener.launch = launch;
    // Stands in for the desktop's file manager: it notes the addresses and returns whatever
    // file_manager_ holds at that moment, so a scenario can switch between success and failure
    // from one call to the next.
    opener.reveal = [this](const std::vector<std::string>& uris) -> Result<> {
      std::lock_guard lock(mutex_);
      revealed_.push_back(uris);
      return file_manager_;
    };

    Builder builder;
    builder.plugin(plugins::opener(std::move(opener)));
    // Shares the opener's launcher, so an empty launched() list speaks for both plugins.
    builder.plugin(plugins::shell(launch));
    // The host comes from the managed state, as an engine chosen after the
    // plugins were registered hands it over.
    builder.plugin(plugins::dialog(nullptr, [this](const AppHandle&, const std::vector<std::string>& files,
                                                   const std::vector<std::string>& folders, bool recursive) {
      picked_.push_back({files, folders, recursive});  // main thread, like the answers
    }));
    builder.manage<DialogHost>(dialogs_);
    // The scenario blocks while it waits for answers that the main loop has to produce. Run inside
    // the setup hook it would hold up that loop, hence a separate thread that outlives the hook.
    std::thread driver;
    builder.setup([&driver, scenario = std::move(scenario)](const AppHandle& app) -> Result<> {
      driver = std::thread([app, scenario] {
        scenario(app);
        // Ends the loop with code 0, the value expected below. A scenario that never returns
        // leaves the loop running into the 60 second limit instead.
        app.exit(0);
      });
      return {};
    });
    auto app = builder.build(std::move(context), std::make_shared<model::ModelBackend>());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(test::run_within(*app, std::chrono::seconds(60)), 0);
    // Not joinable when the setup hook never ran. Joining also makes the scenario's writes visible
    // here, so a test may read its local results without a lock once run() is back.
    if (driver.joinable()) driver.join();
  }

  // Invokes as a page of `window` would and waits for the answer. The answer
  // carries, for the dialog tests, how many picks the scope had been told of
  // when the page was answered.
  struct Answer {
    Result<Json> result;
    std::size_t picks_before = 0;
  };
  // Posts the request to the app's loop and returns at once, which lets a test look at an open
  // dialog while the page is still waiting. The promise is shared because the posted task and the
  // resolver both hold it, and the answer may come long after the task has ended.
  std::future<Answer> invoke(const AppHandle& app, std::string window, std::string command, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app.post([this, app, window = std::move(window), command = std::move(command), args = std::move(args), promise] {
      Invoke invoke;
      invoke.command = command;
      invoke.body = args;
      invoke.window = window;
      invoke.webview = window;
      invoke.origin = Origin::app();
      invoke.resolver = Resolver([this, promise](Result<Json> result) {
        // The count is taken at the moment of answering, not when the future is read; otherwise a
        // pick reported too late could still be counted.
        promise->set_value({std::move(result), picked_.size()});
      });
      // Enters where an engine delivers a page's request, so the permission check runs before the
      // plugin, as the refusal test below relies on.
      static_cast<EngineHost&>(app.core()).on_invoke(std::move(invoke));
    });
    return future;
  }
  // Must run on the scenario's thread, since waiting on the main thread would stop the loop that
  // produces the answer. Its 20 second limit is shorter than the loop's 60, so a single lost
  // answer shows up as the error "no answer" rather than as a hung app.
  Result<Json> call(const AppHandle& app, std::string window, std::string command, Json args = Json::object()) {
    auto future = invoke(app, std::move(window), std::move(command), std::move(args));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return std::unexpected(std::string("no answer"));
    }
    return future.get().result;
  }

  // Returns a copy made under the lock, because the launcher may append to the list while a
  // scenario is still running.
  std::vector<std::vector<std::string>> launched() {
    std::lock_guard lock(mutex_);
    return launched_;
  }

  // The same object is handed to the app as managed state, so answers given here reach the
  // plugin's dialogs and shown() lists them in order.
  std::shared_ptr<ModelDialogHost> dialogs_ = std::make_shared<ModelDialogHost>();
  std::vector<Picked> picked_;  // main thread only
  std::mutex mutex_;
  std::vector<std::vector<std::string>> launched_;
  std::vector<std::vector<std::string>> revealed_;
  // Failure is the default, so a test that wants the file manager to work has to say so.
  Result<> file_manager_ = std::unexpected(std::string("no file manager"));
};

// Wraps an expected error text so that it compares directly with an answer; a success with the
// same text as its value would not be equal.
Result<Json> refused(std::string text) { return std::unexpected(std::move(text)); }

// ---- dialog ----

TEST_F(OpenPlugins, OpenAndSaveAnswerWhatTheUserPickedAfterTellingTheScope) {
  const Json audio_filters = Json::array({{{"name", "Audio"}, {"extensions", {"mp3", "wav", "ogg", "flac", "m4a"}}}});
  std::vector<std::pair<std::string, Json>> answers;
  std::vector<std::size_t> picks_before;
  run([&](const AppHandle& app) {
    const auto answer = [&](std::string window, std::string command, Json args, DialogAnswer user) {
      // The answer is given before the dialog exists and is kept for the next one to open.
      dialogs_->answer(std::move(user));
      auto got = invoke(app, window, command, std::move(args)).get();
      // A failure is stored as a string starting with "error: ", so a failed comparison below
      // prints the reason.
      answers.emplace_back(command, got.result ? *got.result : Json("error: " + got.result.error()));
      picks_before.push_back(got.picks_before);
    };
    // With multiple set the page gets an array even though the other cases get a plain string.
    answer("main", "plugin:dialog|open",
           {{"options", {{"filters", audio_filters}, {"multiple", true}, {"title", "Import"}, {"defaultPath", "/music"}}}},
           DialogAnswer::pick({"/media/usb/a.mp3", "/media/usb/b.flac"}));
    // A single pick takes the first path even when the user "picked" two.
    answer("main", "plugin:dialog|open", {{"options", {{"filters", audio_filters}}}},
           DialogAnswer::pick({"/media/usb/c.mp3", "/media/usb/d.mp3"}));
    // A folder pick goes to the scope's folder list instead of its file list, together with the
    // recursive flag.
    answer("auth", "plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}},
           DialogAnswer::pick({"/media/usb/Music"}));
    // Without recursive the flag reaches the scope as false, so only the folder above is handed
    // over with its subfolders.
    answer("main", "plugin:dialog|open", {{"options", {{"directory", true}}}}, DialogAnswer::pick({"/srv/shared"}));
    answer("main", "plugin:dialog|save",
           {{"options",
             {{"filters", {{{"name", "Preset"}, {"extensions", {"melvrapreset"}}}}},
              {"defaultPath", "/home/u/My.melvrapreset"}}}},
           DialogAnswer::pick({"/media/usb/My.melvrapreset"}));
    // No options at all is an open dialog with its defaults.
    answer("main", "plugin:dialog|open", Json::object(), DialogAnswer::pick({"/media/usb/e.ogg"}));
  });

  EXPECT_EQ(answers[0].second, Json({"/media/usb/a.mp3", "/media/usb/b.flac"}));
  EXPECT_EQ(answers[1].second, Json("/media/usb/c.mp3"));
  EXPECT_EQ(answers[2].second, Json("/media/usb/Music"));
  EXPECT_EQ(answers[3].second, Json("/srv/shared"));
  EXPECT_EQ(answers[4].second, Json("/media/usb/My.melvrapreset"));
  EXPECT_EQ(answers[5].second, Json("/media/usb/e.ogg"));
  // The second dialog was given c.mp3 and d.mp3, yet the scope hears of c.mp3 alone: a path the
  // page does not receive is not opened up to it either.
  EXPECT_THAT(picked_, ElementsAre(Picked{{"/media/usb/a.mp3", "/media/usb/b.flac"}, {}, false},
                                   Picked{{"/media/usb/c.mp3"}, {}, false}, Picked{{}, {"/media/usb/Music"}, true},
                                   Picked{{}, {"/srv/shared"}, false}, Picked{{"/media/usb/My.melvrapreset"}, {}, false},
                                   Picked{{"/media/usb/e.ogg"}, {}, false}));
  // The scope knew of each pick before its page was answered.
  EXPECT_THAT(picks_before, ElementsAre(1, 2, 3, 4, 5, 6));

  const auto shown = dialogs_->shown();
  ASSERT_EQ(shown.size(), 6U);
  EXPECT_EQ(std::get<FileDialog>(shown[0]),
            (FileDialog{.mode = FileDialogMode::open_files,
                        .window = "main",
                        .title = "Import",
                        .filters = {{"Audio", {"mp3", "wav", "ogg", "flac", "m4a"}}},
                        .default_path = "/music",
                        .multiple = true}));
  // The directory option alone turns an open dialog into a folder dialog; indexes in shown() match
  // those in answers.
  EXPECT_EQ(std::get<FileDialog>(shown[2]).mode, FileDialogMode::open_folders);
  EXPECT_EQ(std::get<FileDialog>(shown[2]).window, "auth");
  // A title the page left out arrives as an empty string.
  EXPECT_EQ(std::get<FileDialog>(shown[4]),
            (FileDialog{.mode = FileDialogMode::save,
                        .window = "main",
                        .title = "",
                        .filters = {{"Preset", {"melvrapreset"}}},
                        .default_path = "/home/u/My.melvrapreset",
                        .multiple = false}));
  EXPECT_EQ(model::to_json(shown[4])["type"], "save");
}

TEST_F(OpenPlugins, ACancelledDialogAnswersNullAndHandsNothingOver) {
  std::vector<Result<Json>> answers;
  // Adds up one open dialog for each of the two commands. If a dialog never opened, the wait below
  // runs out and the sum stays under 2.
  std::size_t open_while_waiting = 0;
  run([&](const AppHandle& app) {
    for (const char* command : {"plugin:dialog|open", "plugin:dialog|save"}) {
      // The dialog stays open until the user acts.
      auto pending = invoke(app, "main", command, {{"options", {{"multiple", true}}}});
      (void)test::eventually([&] { return dialogs_->open_count() != 0; });
      open_while_waiting += dialogs_->open_count();
      // A wait of zero only asks whether an answer is there already; none may be while the dialog
      // is open.
      EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
      // Unlike the queued answers elsewhere, this one goes to a dialog that is already on screen.
      dialogs_->answer(DialogAnswer::cancel());
      answers.push_back(pending.get().result);
    }
    // A pick of nothing is a cancel too.
    dialogs_->answer(DialogAnswer::pick({}));
    // Although multiple is set, an empty pick gives null and not an empty array.
    answers.push_back(call(app, "main", "plugin:dialog|open", {{"options", {{"multiple", true}}}}));
  });
  EXPECT_EQ(open_while_waiting, 2U);
  EXPECT_THAT(answers, ElementsAre(Json(nullptr), Json(nullptr), Json(nullptr)));
  EXPECT_THAT(picked_, IsEmpty());
}

TEST_F(OpenPlugins, MessageAnswersABooleanOrTheButtonText) {
  // One request, what the user does, the answer the page must get and the button labels the dialog
  // must have shown.
  struct Case {
    Json args;
    DialogAnswer user;
    Json expected;
    std::vector<std::string> buttons;
  };
  // Without a buttons argument the answer is a boolean, with one it is the label. Buttons count
  // from 0, so press(1) on Yes, No, Cancel gives "No". Cancelling a lone OK gives true, but false
  // once there is a cancel button. In the YesNo case, press(7) lies past the two buttons and gives
  // the last, "No".
  const std::vector<Case> cases = {
      {{{"message", "Saved"}}, DialogAnswer::press(0), true, {"OK"}},
      {{{"message", "Saved"}}, DialogAnswer::cancel(), true, {"OK"}},
      {{{"message", "Delete?"}, {"okButtonLabel", "Delete"}, {"cancelButtonLabel", "Keep"}},
       DialogAnswer::press(1), false, {"Delete", "Keep"}},
      {{{"message", "Delete?"}, {"cancelButtonLabel", "Keep"}}, DialogAnswer::cancel(), false, {"OK", "Keep"}},
      {{{"message", "Replace?"}, {"buttons", "YesNoCancel"}}, DialogAnswer::press(1), "No", {"Yes", "No", "Cancel"}},
      {{{"message", "Replace?"}, {"buttons", "OkCancel"}}, DialogAnswer::cancel(), "Cancel", {"OK", "Cancel"}},
      {{{"message", "Replace?"}, {"buttons", "YesNo"}}, DialogAnswer::press(7), "No", {"Yes", "No"}},
      {{{"message", "Retry?"}, {"buttons", {{"OkCancel", {"Retry", "Give up"}}}}}, DialogAnswer::press(0), "Retry",
       {"Retry", "Give up"}},
      {{{"message", "Done"}, {"buttons", {{"Ok", "Fine"}}}}, DialogAnswer::press(0), "Fine", {"Fine"}},
  };
  std::vector<Result<Json>> answers;
  run([&](const AppHandle& app) {
    for (const auto& c : cases) {
      dialogs_->answer(c.user);
      answers.push_back(call(app, "main", "plugin:dialog|message", c.args));
    }
    dialogs_->answer(DialogAnswer::press(0));
    // The unknown key extra is ignored rather than refused, kind sets the level, and the default
    // single OK button is used.
    answers.push_back(call(app, "auth", "plugin:dialog|message",
                           {{"message", "Failed"}, {"title", "Melvra"}, {"kind", "error"}, {"extra", 1}}));
  });
  const auto shown = dialogs_->shown();
  ASSERT_EQ(answers.size(), cases.size() + 1);
  // Each request shows exactly one dialog, which is what lets the loop below pair answers and
  // dialogs by index.
  ASSERT_EQ(shown.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].expected) << "case " << i;
    EXPECT_EQ(std::get<MessageDialog>(shown[i]).buttons, cases[i].buttons) << "case " << i;
  }
  EXPECT_EQ(std::get<MessageDialog>(shown.back()),
            (MessageDialog{.window = "auth",
                           .title = "Melvra",
                           .message = "Failed",
                           .level = MessageLevel::error,
                           .buttons = {"OK"}}));
}

TEST_F(OpenPlugins, DialogArgumentsOfTheWrongShapeAreRefusedWithoutADialog) {
  std::vector<Result<Json>> answers;
  run([&](const AppHandle& app) {
    answers.push_back(call(app, "main", "plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}));
    // The filter has a name but no extensions, and the error has to name the missing field.
    answers.push_back(call(app, "main", "plugin:dialog|save", {{"options", {{"filters", {{{"name", "x"}}}}}}}));
    answers.push_back(call(app, "main", "plugin:dialog|message", {{"title", "no text"}}));
    answers.push_back(call(app, "main", "plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}}));
    answers.push_back(call(app, "main", "plugin:dialog|message", {{"message", "m"}, {"buttons", "Maybe"}}));
    // YesNo is a known button set, but it needs two labels and gets one.
    answers.push_back(
        call(app, "main", "plugin:dialog|message", {{"message", "m"}, {"buttons", {{"YesNo", {"only one"}}}}}));
  });
  ASSERT_EQ(answers.size(), 6U);
  // Checked for all answers first, because error() may only be read from a result that holds an
  // error.
  for (const auto& answer : answers) ASSERT_FALSE(answer) << answer->dump();
  EXPECT_THAT(answers[0].error(), StartsWith("invalid args `options` for command `open`: "));
  EXPECT_THAT(answers[0].error(), HasSubstr(R"(string "yes")"));
  EXPECT_THAT(answers[1].error(), StartsWith("invalid args `options` for command `save`: "));
  EXPECT_THAT(answers[1].error(), HasSubstr("extensions"));
  EXPECT_THAT(answers[2].error(), HasSubstr("message"));
  EXPECT_THAT(answers[3].error(), HasSubstr("unknown variant `fatal`"));
  EXPECT_THAT(answers[4].error(), StartsWith("invalid args `buttons` for command `message`: "));
  EXPECT_THAT(answers[5].error(), HasSubstr("YesNo takes 2 label(s), got 1"));
  // Arguments are parsed before the host is asked, so the user sees nothing of a malformed
  // request.
  EXPECT_THAT(dialogs_->shown(), IsEmpty());
}

TEST_F(OpenPlugins, WindowsWithoutTheGrantAreRefusedBeforeThePluginRuns) {
  std::vector<std::pair<std::string, Result<Json>>> answers;
  run([&](const AppHandle& app) {
    const auto try_call = [&](std::string window, std::string command, Json args) {
      // The key reads like "plugin:dialog|open from miniplayer"; the loop below cuts it at the
      // first space to get the command back, which works because command names hold no spaces.
      answers.emplace_back(command + " from " + window, call(app, window, command, std::move(args)));
    };
    try_call("miniplayer", "plugin:dialog|open", {{"options", Json::object()}});
    try_call("overlay", "plugin:dialog|message", {{"message", "m"}});
    try_call("miniplayer", "plugin:opener|open_url", {{"url", "https://example.com/"}});
    try_call("overlay", "plugin:shell|open", {{"path", "https://example.com/"}});
    // The main window may use other commands of both plugins, which shows that grants are given
    // per command and not per plugin.
    try_call("main", "plugin:opener|open_path", {{"path", "/tmp"}});
    try_call("main", "plugin:shell|execute", {{"program", "sh"}});
  });
  for (const auto& [what, answer] : answers) {
    const std::string command = what.substr(0, what.find(' '));
    EXPECT_EQ(answer, refused(fmt::format("Command {} not allowed by ACL", command))) << what;
  }
  EXPECT_THAT(dialogs_->shown(), IsEmpty());
  EXPECT_THAT(launched(), IsEmpty());
}

// ---- opener and shell ----

TEST_F(OpenPlugins, OpenUrlStartsTheDesktopHandlerWithTheCheckedAddress) {
  std::vector<Result<Json>> answers;
  run([&](const AppHandle& app) {
    answers.push_back(call(app, "main", "plugin:opener|open_url", {{"url", "https://example.com/a b?q=1&r=2#top"}}));
    // A null program counts as none given, so this is not refused like the named program in the
    // next test.
    answers.push_back(call(app, "auth", "plugin:opener|open_url", {{"url", "mailto:help@example.com"}, {"with", nullptr}}));
    answers.push_back(call(app, "main", "plugin:opener|open_url", {{"url", "HTTP://Example.COM"}}));
  });
  EXPECT_THAT(answers, ElementsAre(Json(nullptr), Json(nullptr), Json(nullptr)));
  // What is opened is the address as checked: parsed and serialised.
  EXPECT_THAT(wait_for_calls(3), ElementsAre(ElementsAre("http://example.com/"),
                                             ElementsAre("https://example.com/a%20b?q=1&r=2#top"),
                                             ElementsAre("mailto:help@example.com")));
}

TEST_F(OpenPlugins, OpenUrlRefusesAddressesOutsideTheOpenerScope) {
  // These cover schemes outside the scope as well as text that does not parse as an address, such
  // as the empty string or one starting with a dash.
  const std::vector<std::string> urls = {"melvra://x", "file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/",
                                         "not a url", "", "-https://example.com/"};
  std::vector<Result<Json>> answers;
  Result<Json> with_program;
  run([&](const AppHandle& app) {
    for (const auto& url : urls) answers.push_back(call(app, "main", "plugin:opener|open_url", {{"url", url}}));
    // The address alone would be accepted, so it is the chosen program that causes the refusal.
    with_program = call(app, "main", "plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "firefox"}});
  });
  // The message repeats the text as the page sent it, not a parsed form; for the empty address it
  // ends in a space.
  for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(answers[i], refused("Not allowed to open url " + urls[i]));
  EXPECT_EQ(with_program, refused("Opening with a chosen program is not allowed: firefox"));
  EXPECT_THAT(launched(), IsEmpty());
}

TEST_F(OpenPlugins, ShellOpenTakesWebMailAndTelephoneAddressesOnly) {
  const std::vector<std::string> refused_targets = {"/bin/sh", "sh", "file:///bin/sh", "melvra://x", "mailto:",
                                                    "javascript:alert(1)", "https://"};
  std::vector<Result<Json>> opened;
  std::vector<Result<Json>> refusals;
  run([&](const AppHandle& app) {
    for (const char* target : {"https://example.com/help", "tel:+15551234"})
      opened.push_back(call(app, "main", "plugin:shell|open", {{"path", target}}));
    for (const auto& target : refused_targets)
      refusals.push_back(call(app, "main", "plugin:shell|open", {{"path", target}}));
    refusals.push_back(call(app, "main", "plugin:shell|open", {{"path", "https://example.com/"}, {"with", "sh"}}));
    // A number in place of the text fails while the arguments are read, before the address rules
    // apply, hence the different message.
    refusals.push_back(call(app, "main", "plugin:shell|open", {{"path", 5}}));
  });
  EXPECT_THAT(opened, ElementsAre(Json(nullptr), Json(nullptr)));
  EXPECT_THAT(wait_for_calls(2), ElementsAre(ElementsAre("https://example.com/help"), ElementsAre("tel:+15551234")));
  ASSERT_EQ(refusals.size(), refused_targets.size() + 2);
  for (std::size_t i = 0; i < refused_targets.size(); ++i) {
    EXPECT_EQ(refusals[i], refused(fmt::format("Not allowed to open {}: only http, https, mailto and tel addresses "
                                               "are opened",
                                               refused_targets[i])));
  }
  EXPECT_EQ(refusals[refused_targets.size()], refused("Opening with a chosen program is not allowed: sh"));
  ASSERT_FALSE(refusals.back());
  EXPECT_THAT(refusals.back().error(), StartsWith("invalid args `path` for command `open`: "));
  // Only the two accepted addresses reached the launcher; the refusals stopped before it.
  EXPECT_EQ(launched().size(), 2U);
}

TEST_F(OpenPlugins, RevealShowsItemsInTheFileManagerOrOpensTheirFolders) {
  // The space in the folder name is deliberate: it has to become %20 in the addresses for the file
  // manager but stay a space in the path given to the opener.
  const auto folder = environment().path() / "Downloads" / "new album";
  const auto first = folder / "01 intro.mp3";
  const auto second = folder / "02 song.mp3";
  test::write_file(first, "a");
  test::write_file(second, "b");
  std::vector<Result<Json>> answers;
  std::vector<std::vector<std::string>> launched_with_file_manager;
  run([&](const AppHandle& app) {
    const Json both = {{"paths", {first.string(), second.string()}}};
    {
      std::lock_guard lock(mutex_);
      // An empty Result<> is success, so from here on the file manager accepts the request.
      file_manager_ = {};
    }
    answers.push_back(call(app, "main", "plugin:opener|reveal_item_in_dir", both));
    // Taken before the failing case below, which does launch something, so that the two cases can
    // be told apart afterwards.
    launched_with_file_manager = launched();
    {
      std::lock_guard lock(mutex_);
      file_manager_ = std::unexpected(std::string("ServiceUnknown"));
    }
    answers.push_back(call(app, "auth", "plugin:opener|reveal_item_in_dir", both));
    // The folder exists, but the item in it does not, and that is enough for a refusal.
    answers.push_back(call(app, "main", "plugin:opener|reveal_item_in_dir", {{"paths", {(folder / "gone.mp3").string()}}}));
    answers.push_back(call(app, "main", "plugin:opener|reveal_item_in_dir", {{"paths", {"new album/01 intro.mp3"}}}));
    answers.push_back(call(app, "main", "plugin:opener|reveal_item_in_dir", {{"paths", Json::array()}}));
  });
  const std::string uri_folder = "file://" + environment().path().string() + "/Downloads/new%20album/";
  ASSERT_GE(revealed_.size(), 1U);
  EXPECT_THAT(revealed_[0], ElementsAre(uri_folder + "01%20intro.mp3", uri_folder + "02%20song.mp3"));
  EXPECT_THAT(launched_with_file_manager, IsEmpty());
  // Without a file manager the folder opens once for both items.
  EXPECT_THAT(wait_for_calls(1), ElementsAre(ElementsAre(folder.string())));
  // Both items share one parent, so there is one launch and not two, and the three refused
  // requests add none.
  EXPECT_EQ(launched().size(), 1U);
  EXPECT_THAT(answers, ElementsAre(Json(nullptr), Json(nullptr),
                                   refused("path does not exist: " + (folder / "gone.mp3").string()),
                                   refused("path is not absolute: new album/01 intro.mp3"),
                                   refused("no paths to reveal")));
}

TEST(Launcher, ReportsAProgramThatCannotStart) {
  // The failure to execute comes back as the result of the call itself, although the program would
  // have run detached.
  const auto started = plugins::spawn_detached({"melvra-no-such-program"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to start melvra-no-such-program: No such file or directory");
  // An empty argument list names no program and is refused too.
  EXPECT_FALSE(plugins::spawn_detached({}));
}

// What the program started gets of ours: the three standard streams and
// nothing else, even a descriptor this process left open across exec.
TEST(Launcher, HandsTheProgramOnlyTheStandardStreams) {
  auto folder = core::PrivateTempDir::create("melvra-launch-");
  ASSERT_TRUE(folder) << folder.error();
  const stdfs::path listing = folder->path() / "fds";
  const stdfs::path script = folder->path() / "list-fds";
  // The inner shell's descriptors, listed by a background child of its own:
  // neither the script's file, nor the listing's folder, nor the shell's copy
  // of a redirected stream shows up.
  test::write_file(script, "#!/bin/sh\nexec /bin/sh -c 'ls /proc/$$/fd > \"$0.part\" & wait; mv \"$0.part\" \"$0\"' \"$1\"\n");
  ::chmod(script.c_str(), 0700);
  // Opened without O_CLOEXEC on purpose: a plain exec would pass it on, so the launcher has to
  // close it for the child. It stays open until the test ends.
  const core::UniqueFd left_open(::open("/dev/null", O_RDONLY));  // no close-on-exec
  ASSERT_TRUE(left_open);

  ASSERT_TRUE(plugins::spawn_detached({script.string(), listing.string()}));
  // The script writes the list to a .part file and renames it when ls has finished, so once the
  // file exists it is complete.
  ASSERT_TRUE(test::eventually([&] { return stdfs::exists(listing); }));
  EXPECT_THAT(lines_of(test::read_file(listing)), ElementsAre("0", "1", "2"));
}

TEST(ModelDialogAnswers, ReadTheDriversJsonForm) {
  EXPECT_EQ(model::DialogAnswer::from_json({{"pick", {"/a", "/b"}}}), DialogAnswer::pick({"/a", "/b"}));
  EXPECT_EQ(model::DialogAnswer::from_json({{"cancel", true}}), DialogAnswer::cancel());
  EXPECT_EQ(model::DialogAnswer::from_json({{"button", 2}}), DialogAnswer::press(2));
  // In order: not an object, a pick that is not a list, a negative button, an unknown key, and two
  // answers at once.
  for (const Json& bad : {Json("cancel"), Json({{"pick", "/a"}}), Json({{"button", -1}}), Json({{"press", 1}}),
                          Json({{"pick", Json::array()}, {"cancel", true}})}) {
    EXPECT_FALSE(model::DialogAnswer::from_json(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace melvra::fw
