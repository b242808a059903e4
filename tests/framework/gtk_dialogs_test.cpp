// The GTK dialog host with real dialogs, answered as a user would: a file
// picked in the open dialog, a button pressed in a message dialog, a dialog
// closed without an answer.
#include <gtest/gtest.h>

#include <fstream>

#include "framework/api/app.h"
#include "framework/api/dialogs.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/gtk_dialogs.h"
#include "framework/run_within.h"
#include "support/temp_home.h"

#include <gtk/gtk.h>

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first open top-level dialog of this type, or none yet.
template <typename Check>
GtkWidget* open_dialog(Check is_kind) {
  // The caller owns the nodes of this list but not the widgets in it, so the nodes are freed below
  // and no widget is unreferenced.
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    // The list also holds top-level windows that are hidden, so the visibility check keeps out a
    // dialog that is not on screen yet or has already been put away.
    if (is_kind(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

// Calls `act` from the loop once `find` sees the dialog.
void when_shown(std::function<GtkWidget*()> find, std::function<void(GtkWidget*)> act) {
  // Both callables move to the heap because the timeout outlives this call. The destroy notify
  // passed below deletes them when the source goes away.
  struct Watch {
    std::function<GtkWidget*()> find;
    std::function<void(GtkWidget*)> act;
  };
  // The watch polls every 20 ms and sets no limit of its own. If the dialog does not appear, the
  // time limit of the run is what ends the test.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        GtkWidget* dialog = watch->find();
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        // `act` runs before this source is removed, so it may call when_shown again. That adds a
        // separate source, and this one still fires its action once.
        watch->act(dialog);
        return G_SOURCE_REMOVE;
      },
      new Watch{std::move(find), std::move(act)}, [](gpointer data) { delete static_cast<Watch*>(data); });
}

// The three dialogs form a chain: each is opened from the answer callback of the one before, and
// the last callback is the one that calls exit. A dialog that gives no answer therefore stops the
// chain and shows up as a failed exit code.
TEST(GtkDialogs, AnswerWithWhatTheUserPicksPressesOrCloses) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  test::TempHome home;
  const fs::path song = home.path() / "song.mp3";
  std::ofstream(song) << "ID3";
  gtk::Options options;
  options.data_directory = home.path() / "webview-data";
  options.cache_directory = home.path() / "webview-cache";
  auto backend = gtk::GtkBackend::create(options);
  ASSERT_TRUE(backend) << backend.error();
  Context context;
  context.identifier = "test.gtk.dialogs";

  std::optional<std::vector<std::string>> picked;
  // 99 is neither the expected index 1 nor the empty answer, so a callback that did not run cannot
  // pass the check at the end.
  std::optional<std::size_t> pressed = 99;
  // The expected answer is nullopt, so this starts with a value to tell a cancelled dialog from
  // one that was not answered.
  std::optional<std::vector<std::string>> cancelled = std::vector<std::string>{"not answered"};
  Builder builder;
  builder.setup([&](const AppHandle& app) -> Result<> {
    auto host = gtk::make_dialog_host();
    // 1. Open: the user selects the file and accepts.
    host->show_file(app, FileDialog{.mode = FileDialogMode::open_files, .title = "Import", .filters = {{"Audio", {"mp3"}}}},
                    [&, app, host](std::optional<std::vector<std::string>> paths) {
                      // `app` and `host` are copied into the callbacks because setup has returned
                      // by the time a user answers. The results are captured by reference, as they
                      // are locals of the test and outlive the loop.
                      picked = std::move(paths);
                      // 2. A message: the user presses the second button.
                      host->show_message(app, MessageDialog{.title = "Remove", .message = "Remove the track?",
                                                            .buttons = {"Remove", "Keep"}},
                                         [&, app, host](std::optional<std::size_t> button) {
                                           // The answer is an index into `buttons`: 0 is "Remove"
                                           // and 1 is "Keep".
                                           pressed = button;
                                           // 3. Save: the user closes the dialog.
                                           host->show_file(app, FileDialog{.mode = FileDialogMode::save, .title = "Save"},
                                                           [&, app](std::optional<std::vector<std::string>> saved) {
                                                             cancelled = std::move(saved);
                                                             app.exit(0);
                                                           });
                                           // Both file dialogs pass this type check, so the match
                                           // is right only while the open dialog from step 1 is no
                                           // longer visible. The delete event is the response GTK
                                           // gives when a dialog's window is closed.
                                           when_shown([] { return open_dialog([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }); },
                                                      [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
                                         });
                      when_shown([] { return open_dialog([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }); },
                                 [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), 1); });
                    });
    when_shown([] { return open_dialog([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }); },
               [song](GtkWidget* dialog) {
                 // The chooser loads the folder before the selection holds,
                 // and refuses to accept with nothing selected.
                 gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), song.c_str());
                 // A second watch waits for the selection instead of the dialog. Its finder hands
                 // back the same dialog once the chooser names a file, and only then is accept
                 // sent.
                 when_shown(
                     [dialog]() -> GtkWidget* {
                       // The chooser returns a newly allocated string or null, and g_free takes
                       // either.
                       gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       const bool ready = selected != nullptr;
                       g_free(selected);
                       return ready ? dialog : nullptr;
                     },
                     [](GtkWidget* ready) { gtk_dialog_response(GTK_DIALOG(ready), GTK_RESPONSE_ACCEPT); });
               });
    return {};
  });
  auto app = builder.build(std::move(context), *backend);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(test::run_within(*app, 60s), 0);
  EXPECT_EQ(picked, (std::optional<std::vector<std::string>>{{song.string()}}));
  EXPECT_EQ(pressed, std::optional<std::size_t>(1));
  EXPECT_EQ(cancelled, std::nullopt);
}

}  // namespace
}  // namespace melvra::fw
