/*
 * Stands in for the user in front of message and file dialogs: a test or driver supplies the
 * answers. Dialogs and answers are paired first to first, whichever comes first, so show and
 * answer each look in the other's queue before adding to their own, and one of the two queues
 * stays empty. Once paired, deliver turns the answer into what the dialog's callback expects and
 * posts it to the app's loop. The queues and the history are guarded by mutex_, which is released
 * before the app is called.
 */
#include "framework/model/model_dialogs.h"

#include <fmt/format.h>

#include "core/json_read.h"
#include "framework/api/app_core.h"

namespace melvra::fw::model {

namespace {

std::string_view level_name(MessageLevel level) {
  switch (level) {
    case MessageLevel::info: return "info";
    case MessageLevel::warning: return "warning";
    case MessageLevel::error: return "error";
  }
  // Reached only by a value outside the enumeration, which then reads as plain information.
  return "info";
}

std::string_view mode_name(FileDialogMode mode) {
  switch (mode) {
    case FileDialogMode::open_files: return "open";
    case FileDialogMode::open_folders: return "open_folder";
    case FileDialogMode::save: return "save";
  }
  return "open";
}

constexpr std::string_view kAnswerExpected = R"(expected {"pick": [paths]}, {"cancel": true} or {"button": index})";

}  // namespace

DialogAnswer DialogAnswer::pick(std::vector<std::string> paths) {
  return {.kind = Kind::pick, .paths = std::move(paths), .button = 0};
}
DialogAnswer DialogAnswer::cancel() { return {.kind = Kind::cancel, .paths = {}, .button = 0}; }
DialogAnswer DialogAnswer::press(std::size_t button) { return {.kind = Kind::press, .paths = {}, .button = button}; }

// Accepts an object with exactly one key, so {"cancel": true, "button": 0} is rejected instead of
// one being picked silently.
Result<DialogAnswer> DialogAnswer::from_json(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::unexpected(std::string(kAnswerExpected));
  if (const auto found = value.find("pick"); found != value.end()) {
    auto paths = core::json::read<std::vector<std::string>>(*found);
    if (!paths) return std::unexpected(fmt::format("pick: {}", paths.error()));
    return pick(std::move(*paths));
  }
  // The key alone decides; its value is not read.
  if (value.contains("cancel")) return cancel();
  if (const auto found = value.find("button"); found != value.end()) {
    auto index = core::json::read<std::uint32_t>(*found);
    if (!index) return std::unexpected(fmt::format("button: {}", index.error()));
    // The index is not compared with a button count, because an answer is not yet tied to a dialog
    // at this point.
    return press(*index);
  }
  return std::unexpected(std::string(kAnswerExpected));
}

void ModelDialogHost::show_message(const AppHandle& app, MessageDialog dialog, MessageDone done) {
  show(app, std::move(dialog), Open{.app = {}, .done = std::move(done), .multiple = false});
}

void ModelDialogHost::show_file(const AppHandle& app, FileDialog dialog, FileDone done) {
  // Saving names a single file, so the flag is ignored there. The recorded dialog keeps the flag
  // as requested, and inspect shows that one.
  const bool multiple = dialog.multiple && dialog.mode != FileDialogMode::save;
  show(app, std::move(dialog), Open{.app = {}, .done = std::move(done), .multiple = multiple});
}

void ModelDialogHost::show(const AppHandle& app, ShownDialog dialog, Open open) {
  // A weak reference, so a dialog left open does not keep the app alive.
  open.app = app.core().weak_from_this();
  std::optional<DialogAnswer> ready;
  {
    std::lock_guard lock(mutex_);
    // Recorded before an answer is looked for, so dialogs answered at once appear in the history
    // too.
    shown_.push_back(std::move(dialog));
    if (queued_.empty()) {
      open_.push_back(std::move(open));
      return;
    }
    // An answer given in advance is used by the next dialog: after cancel and press(1) are queued,
    // the first dialog is cancelled and the second gets button 1.
    ready = std::move(queued_.front());
    queued_.pop_front();
  }
  deliver(std::move(open), std::move(*ready));
}

// Goes to the dialog that has been open longest, or waits for the next one when none is open.
void ModelDialogHost::answer(DialogAnswer answer) {
  std::optional<Open> target;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) {
      queued_.push_back(std::move(answer));
      return;
    }
    target = std::move(open_.front());
    open_.pop_front();
  }
  deliver(std::move(*target), std::move(answer));
}

void ModelDialogHost::deliver(Open open, DialogAnswer answer) {
  auto core = open.app.lock();
  if (!core) return;  // the app has ended; nobody waits for the answer
  const AppHandle app(std::move(core));
  // Always through the loop: the caller sees the answer after `show_*` has
  // returned, whichever thread answered.
  app.post([open = std::move(open), answer = std::move(answer)]() mutable {
    if (auto* message = std::get_if<MessageDone>(&open.done)) {
      std::optional<std::size_t> button;
      // Only a press carries a button. A cancel, or a pick sent to a message dialog, gives the
      // callback an empty optional.
      if (answer.kind == DialogAnswer::Kind::press) button = answer.button;
      if (*message) (*message)(button);
      return;
    }
    auto& file = std::get<FileDone>(open.done);
    std::optional<std::vector<std::string>> paths;
    // An empty pick counts as a cancel, so a callback that gets paths gets at least one. This also
    // keeps the resize below from inventing an empty path.
    if (answer.kind == DialogAnswer::Kind::pick && !answer.paths.empty()) {
      // A single-choice dialog keeps the first path: ["/a", "/b"] becomes ["/a"].
      if (!open.multiple) answer.paths.resize(1);
      paths = std::move(answer.paths);
    }
    if (file) file(std::move(paths));
  });
}

// Returns a copy taken under the lock, including dialogs that have already been answered.
std::vector<ShownDialog> ModelDialogHost::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t ModelDialogHost::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

Json ModelDialogHost::inspect() const {
  std::lock_guard lock(mutex_);
  Json shown = Json::array();
  for (const auto& dialog : shown_) shown.push_back(to_json(dialog));
  // After one dialog has been shown and answered, "shown" has one entry while "open" and "queued"
  // are 0.
  return {{"shown", std::move(shown)}, {"open", open_.size()}, {"queued", queued_.size()}};
}

// Takes no lock, which lets inspect call it while holding mutex_. The "type" field tells the two
// shapes apart: "message", or the name of the file mode.
Json to_json(const ShownDialog& dialog) {
  if (const auto* message = std::get_if<MessageDialog>(&dialog)) {
    return {{"type", "message"},     {"window", message->window},          {"title", message->title},
            {"message", message->message}, {"kind", level_name(message->level)}, {"buttons", message->buttons}};
  }
  const auto& file = std::get<FileDialog>(dialog);
  Json filters = Json::array();
  for (const auto& filter : file.filters) filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  return {{"type", mode_name(file.mode)},
          {"window", file.window},
          {"title", file.title},
          {"filters", std::move(filters)},
          {"defaultPath", file.default_path ? Json(*file.default_path) : Json(nullptr)},
          {"multiple", file.multiple}};
}

}  // namespace melvra::fw::model
