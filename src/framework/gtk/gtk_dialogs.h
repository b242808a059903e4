// File and message dialogs on GTK3, and the desktop file manager over D-Bus.
// No GTK type appears here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/api/dialogs.h"

namespace melvra::fw::gtk {

// GtkFileChooserDialog and GtkMessageDialog, modal to the window whose label
// the dialog names when that window exists. Needs GTK initialised on the main
// thread (the GTK back end does it).
std::shared_ptr<DialogHost> make_dialog_host();

// Asks the session's file manager to show these items (file:// URIs)
// selected in their folders: org.freedesktop.FileManager1.ShowItems. Blocks
// for the call; run it off the main thread. An error when there is no session
// bus or no file manager answers.
Result<> show_items_in_file_manager(const std::vector<std::string>& uris);

}  // namespace melvra::fw::gtk
