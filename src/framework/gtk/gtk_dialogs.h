// File and message dialogs on GTK3.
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

}  // namespace melvra::fw::gtk
