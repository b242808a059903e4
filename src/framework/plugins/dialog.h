// The dialog plugin "dialog": message, open and save dialogs for the pages.
//
//   message {message, title?, kind?, buttons?, okButtonLabel?, cancelButtonLabel?}
//     `kind` is "info" (default), "warning" or "error". Without `buttons` the
//     dialog has an OK button (and a cancel button when `cancelButtonLabel` is
//     given) and the answer is true when the first button was pressed. With
//     `buttons` ("Ok", "OkCancel", "YesNo", "YesNoCancel", or one of these as
//     the single key of an object whose value holds the labels to show) the
//     answer is the pressed button's text: "Ok", "Cancel", "Yes" or "No", or
//     its own label when labels were given. Closing the dialog counts as
//     pressing its last button.
//   open {options: {filters?, multiple?, directory?, recursive?, defaultPath?, title?}}
//     a path, a list of paths when `multiple`, or null when cancelled.
//   save {options: {filters?, defaultPath?, title?}}
//     a path, or null when cancelled.
//
// What the user picks is handed to `on_picked` before the page gets its
// answer, so that the file-system scope already holds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/api/app.h"
#include "framework/api/dialogs.h"

namespace melvra::fw::plugins {

// Files picked or chosen for saving, folders picked, and whether a folder
// stands for everything below it (else only its direct entries).
using PickedHandler = std::function<void(const AppHandle&, const std::vector<std::string>& files,
                                         const std::vector<std::string>& folders, bool recursive)>;

// Text of a dialog command on an app that has no dialog host.
inline constexpr std::string_view kNoDialogHostText = "dialogs are not available on this engine";

// `host` null: the dialog host in the app's managed state (`manage<DialogHost>`)
// is used when a command runs.
Plugin dialog(std::shared_ptr<DialogHost> host = nullptr, PickedHandler on_picked = {});

}  // namespace melvra::fw::plugins
