// The engine-neutral host of file and message dialogs. The dialog plugin
// describes what to show; an engine (GTK, the in-process model) shows it and
// reports what the user did. Dialogs never block the caller: the answer comes
// later through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/api/types.h"

namespace melvra::fw {

class AppHandle;

// One entry of a file dialog's type list: "Audio" with {"mp3", "flac"}.
// Extensions come without the dot; "*" stands for every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

enum class MessageLevel : std::uint8_t { info, warning, error };

struct MessageDialog {
  // The label of the window the dialog belongs to (modal to it when that
  // window exists); empty for none.
  std::string window;
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::info;
  // Labels as shown, the affirmative one first; never empty.
  std::vector<std::string> buttons;
  bool operator==(const MessageDialog&) const = default;
};

enum class FileDialogMode : std::uint8_t { open_files, open_folders, save };

struct FileDialog {
  FileDialogMode mode = FileDialogMode::open_files;
  std::string window;
  std::string title;
  std::vector<FileFilter> filters;
  // A folder to start in, or a file to start on (its folder, and for saving
  // its name as the proposed name).
  std::optional<std::string> default_path;
  // Several items may be picked (open modes only).
  bool multiple = false;
  bool operator==(const FileDialog&) const = default;
};

// The index of the button the user pressed; none when the dialog was closed
// without pressing one.
using MessageDone = std::function<void(std::optional<std::size_t> button)>;
// The absolute paths the user picked (one for a single pick or a save); none
// when the dialog was cancelled.
using FileDone = std::function<void(std::optional<std::vector<std::string>> paths)>;

class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // Main thread. Both show the dialog and return at once; `done` runs later
  // on the main thread, at most once. It may never run when the app ends
  // while the dialog is open.
  virtual void show_message(const AppHandle& app, MessageDialog dialog, MessageDone done) = 0;
  virtual void show_file(const AppHandle& app, FileDialog dialog, FileDone done) = 0;
};

}  // namespace melvra::fw
