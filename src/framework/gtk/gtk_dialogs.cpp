/*
 * Builds GTK message and file dialogs that do not block: a show call sets up the widget, connects
 * a response handler and returns, and the answer arrives later from the main loop through the
 * caller's callback. A heap-allocated request carries that callback and belongs to the signal
 * connection. The response handler takes the callback out, destroys the dialog and then calls it;
 * if no response ever came, releasing the connection calls it with no value instead. Either way
 * the callback runs once.
 */
#include "framework/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "framework/api/app.h"

namespace melvra::fw::gtk {

namespace {

// The back end names each top-level window after its label.
GtkWindow* window_of(const std::string& label) {
  // An empty label means no parent was asked for, and callers accept null as "no parent".
  if (label.empty()) return nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    // Dialogs are top-level windows too, so they are skipped and one open dialog cannot become the
    // parent of the next.
    if (GTK_IS_DIALOG(widget) || label != gtk_widget_get_name(widget)) continue;
    found = GTK_WINDOW(widget);
    break;
  }
  // Frees only the list cells. The list holds no references to the windows, so the result is
  // borrowed.
  g_list_free(toplevels);
  return found;
}

// "mp3" -> "*.[mM][pP]3": extensions match whatever their case on disk.
std::string extension_pattern(const std::string& extension) {
  // A bare star means any file, including names without a dot, which "*.*" would miss.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (const char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte) != 0) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      // Brackets make a glob character literal: "a?" becomes "*.[aA][?]" and matches only a real
      // question mark.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// A filter with an empty extension list gets no pattern, and GTK then matches no file with it.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// Handles three cases: an existing folder is opened; otherwise the parent folder is opened if it
// exists; then save mode proposes the file name while the open modes preselect an existing file.
// For "/home/a/new.txt" in save mode the dialog starts in "/home/a" with "new.txt" filled in.
void apply_default_path(GtkFileChooser* chooser, const FileDialog& dialog) {
  if (!dialog.default_path || dialog.default_path->empty()) return;
  const std::filesystem::path path(*dialog.default_path);
  // The overloads taking an error code report an unreadable path as false instead of throwing
  // through GTK's C frames.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  const auto folder = path.parent_path();
  // A bare name such as "new.txt" has an empty parent, so the folder is left to GTK and only the
  // name is used.
  if (folder.is_absolute() && std::filesystem::is_directory(folder, error)) {
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  if (dialog.mode == FileDialogMode::save) {
    if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (path.is_absolute() && std::filesystem::exists(path, error)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Owned by the dialog's response handler; freed with the handler. A dialog
// destroyed without a response (its parent went away) counts as cancelled.
template <typename Done>
struct Request {
  Done done;
  // Number of buttons shown, the upper bound for a valid response; file dialogs leave it at 0 and
  // do not read it.
  std::size_t buttons = 0;
};

// Runs when the signal closure is finalised, after a response as well as after a plain destroy. A
// callback still present here means nobody answered.
template <typename Done>
void release_request(gpointer data, GClosure*) {
  auto* request = static_cast<Request<Done>*>(data);
  if (request->done) request->done(std::nullopt);
  delete request;
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<Request<FileDone>*>(data);
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> picked;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* file = files; file != nullptr; file = file->next) {
      picked.emplace_back(static_cast<const char*>(file->data));
      g_free(file->data);
    }
    g_slist_free(files);
    // Accepting with nothing picked is reported as no value, so a caller that gets a list can rely
    // on at least one path.
    if (!picked.empty()) paths = std::move(picked);
  }
  // Moved to a local because destroying the dialog drops the connection that owns the request. The
  // callback then runs with the dialog already gone.
  FileDone done = std::move(request->done);
  request->done = nullptr;  // answered: the release must not answer again
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(paths));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<Request<MessageDone>*>(data);
  std::optional<std::size_t> button;
  // Button responses are their indexes, while GTK's own are negative. With two buttons, 1 gives
  // button 1, and closing the window (-4) gives no value.
  if (response >= 0 && static_cast<std::size_t>(response) < request->buttons) button = static_cast<std::size_t>(response);
  MessageDone done = std::move(request->done);
  request->done = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(button);
}

void present(GtkWidget* dialog, GtkWindow* parent) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    // Closing the parent destroys the dialog without a response, which ends in the release
    // function.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_present(GTK_WINDOW(dialog));
}

GtkMessageType message_type(MessageLevel level) {
  switch (level) {
    case MessageLevel::info: return GTK_MESSAGE_INFO;
    case MessageLevel::warning: return GTK_MESSAGE_WARNING;
    case MessageLevel::error: return GTK_MESSAGE_ERROR;
  }
  // Reached only for a value outside the enumerators.
  return GTK_MESSAGE_INFO;
}

class GtkDialogHost final : public DialogHost {
 public:
  void show_message(const AppHandle&, MessageDialog dialog, MessageDone done) override {
    GtkWindow* parent = window_of(dialog.window);
    // The text goes through "%s" because GTK treats this argument as a printf format; a percent
    // sign in a message would otherwise be read as a directive.
    GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(dialog.level), GTK_BUTTONS_NONE,
                                               "%s", dialog.message.c_str());
    if (!dialog.title.empty()) gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
      // The index doubles as the response id, which the response handler turns back into a button
      // number.
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    }
    if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
    auto* request = new Request<MessageDone>{std::move(done), dialog.buttons.size()};
    g_signal_connect_data(widget, "response", G_CALLBACK(on_message_response), request,
                          &release_request<MessageDone>, GConnectFlags{});
    present(widget, parent);
  }

  void show_file(const AppHandle&, FileDialog dialog, FileDone done) override {
    GtkWindow* parent = window_of(dialog.window);
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (dialog.mode == FileDialogMode::open_folders) {
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Select";
    } else if (dialog.mode == FileDialogMode::save) {
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
    }
    const char* title = dialog.title.empty() ? nullptr : dialog.title.c_str();
    GtkWidget* widget = gtk_file_chooser_dialog_new(title, parent, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    auto* chooser = GTK_FILE_CHOOSER(widget);
    // Results are returned as file names, so the chooser is limited to files that have a local
    // path.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (dialog.mode == FileDialogMode::save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_create_folders(chooser, TRUE);
    } else {
      // Multiple selection applies to the open modes only; the flag is ignored when saving.
      gtk_file_chooser_set_select_multiple(chooser, dialog.multiple ? TRUE : FALSE);
    }
    add_filters(chooser, dialog.filters);
    apply_default_path(chooser, dialog);
    // From the connect call on, the closure owns the request, so it must not be deleted here.
    auto* request = new Request<FileDone>{std::move(done), 0};
    g_signal_connect_data(widget, "response", G_CALLBACK(on_file_response), request, &release_request<FileDone>,
                          GConnectFlags{});
    present(widget, parent);
  }
};

}  // namespace

std::shared_ptr<DialogHost> make_dialog_host() { return std::make_shared<GtkDialogHost>(); }

}  // namespace melvra::fw::gtk
