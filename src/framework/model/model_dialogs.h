// The in-process dialog host: plays the user from a queue of scripted
// answers and records every dialog it was asked to show, so that tests and
// the headless driver can act as the user and check what was asked.
//
// A dialog takes the oldest queued answer; with none queued it stays open
// until `answer` is called. Answers reach the dialog's caller on the main
// thread after `show_*` has returned, as with a real dialog.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "framework/api/dialogs.h"

namespace melvra::fw {
class AppCore;
}

namespace melvra::fw::model {

// One act of the user on a dialog.
struct DialogAnswer {
  enum class Kind : std::uint8_t { pick, cancel, press };
  Kind kind = Kind::cancel;
  std::vector<std::string> paths;  // pick
  std::size_t button = 0;          // press

  // Picks these paths in a file dialog; a dialog for a single item takes the
  // first. No paths is a cancel.
  static DialogAnswer pick(std::vector<std::string> paths);
  // Cancels a file dialog or closes a message dialog without a button.
  static DialogAnswer cancel();
  // Presses a message dialog's button by index.
  static DialogAnswer press(std::size_t button);
  // {"pick": [paths]}, {"cancel": true} or {"button": index}.
  static Result<DialogAnswer> from_json(const Json& value);
  bool operator==(const DialogAnswer&) const = default;
};

using ShownDialog = std::variant<MessageDialog, FileDialog>;

class ModelDialogHost final : public DialogHost {
 public:
  void show_message(const AppHandle& app, MessageDialog dialog, MessageDone done) override;
  void show_file(const AppHandle& app, FileDialog dialog, FileDone done) override;

  // Any thread. Answers the oldest open dialog, or queues the answer for the
  // next dialog shown. A pick answers a message dialog as a close, a press
  // answers a file dialog as a cancel.
  void answer(DialogAnswer answer);

  // Any thread. Every dialog shown so far, in order.
  std::vector<ShownDialog> shown() const;
  std::size_t open_count() const;
  // {"shown": [...], "open": n, "queued": n}; each shown dialog as
  // {"type": "message"|"open"|"open_folder"|"save", "window", "title", ...}.
  Json inspect() const;

 private:
  struct Open {
    std::weak_ptr<AppCore> app;
    std::variant<MessageDone, FileDone> done;
    bool multiple = false;
  };
  void show(const AppHandle& app, ShownDialog dialog, Open open);
  static void deliver(Open open, DialogAnswer answer);

  mutable std::mutex mutex_;
  std::vector<ShownDialog> shown_;
  std::deque<Open> open_;
  std::deque<DialogAnswer> queued_;
};

Json to_json(const ShownDialog& dialog);

}  // namespace melvra::fw::model
