/*
 * Turns a page's message, open and save calls into requests to a `DialogHost`, and the user's act
 * back into the page's answer. Each command reads its arguments and finds the host on the invoking
 * thread, rejecting at the first problem, then hands the finished dialog and a completion callback
 * to the main thread. The callback holds its own copy of the resolver, so the answer can come long
 * after the command has returned. The commands share one immutable `Shared`, which supplies the
 * host and the handler for picked paths.
 */
#include "framework/plugins/dialog.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/args.h"
#include "core/json_read.h"
#include "framework/api/app_core.h"
#include "framework/api/errors.h"

namespace melvra::fw {

constexpr auto json_shape(core::json::tag<FileFilter>) {
  return core::json::record("FileFilter", core::json::field("name", &FileFilter::name),
                            core::json::field("extensions", &FileFilter::extensions));
}

constexpr auto json_shape(core::json::tag<MessageLevel>) {
  return core::json::enumeration("MessageDialogKind", core::json::unit("info", MessageLevel::info),
                                 core::json::unit("warning", MessageLevel::warning),
                                 core::json::unit("error", MessageLevel::error));
}

}  // namespace melvra::fw

namespace melvra::fw::plugins::dialog_args {

// Members are optional so that an absent key can be told from a given one; `open` fills in the
// defaults.
struct OpenOptions {
  std::optional<std::vector<FileFilter>> filters;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<bool> recursive;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

constexpr auto json_shape(core::json::tag<OpenOptions>) {
  using core::json::field;
  return core::json::record("OpenDialogOptions", field("filters", &OpenOptions::filters),
                            field("multiple", &OpenOptions::multiple), field("directory", &OpenOptions::directory),
                            field("recursive", &OpenOptions::recursive),
                            field("defaultPath", &OpenOptions::default_path), field("title", &OpenOptions::title));
}

struct SaveOptions {
  std::optional<std::vector<FileFilter>> filters;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

constexpr auto json_shape(core::json::tag<SaveOptions>) {
  using core::json::field;
  return core::json::record("SaveDialogOptions", field("filters", &SaveOptions::filters),
                            field("defaultPath", &SaveOptions::default_path), field("title", &SaveOptions::title));
}

}  // namespace melvra::fw::plugins::dialog_args

namespace melvra::fw::plugins {

namespace {

using dialog_args::OpenOptions;
using dialog_args::SaveOptions;

struct Shared {
  std::shared_ptr<DialogHost> host;
  PickedHandler on_picked;

  // Looked up per call, so a host put into the app's state after the plugin was made is still
  // found. The result can be null, and the commands check it before they show anything.
  std::shared_ptr<DialogHost> host_of(const AppHandle& app) const { return host ? host : app.state<DialogHost>(); }
};

// The buttons of a message dialog: the labels shown and, per button, what
// the page receives when it is pressed.
struct Buttons {
  // Both vectors have the same length and order: a button's index in `shown` picks its entry in
  // `answers`.
  std::vector<std::string> shown;
  std::vector<Json> answers;
};

// `texts` and `shown` run in parallel. They differ for OK, where the page gets "Ok" and the user
// reads "OK".
struct Preset {
  std::string_view name;
  std::vector<std::string_view> texts;  // what the page receives
  std::vector<std::string_view> shown;  // what the user reads
};

const std::array<Preset, 4>& presets() {
  static const std::array<Preset, 4> kPresets{{
      {"Ok", {"Ok"}, {"OK"}},
      {"OkCancel", {"Ok", "Cancel"}, {"OK", "Cancel"}},
      {"YesNo", {"Yes", "No"}, {"Yes", "No"}},
      {"YesNoCancel", {"Yes", "No", "Cancel"}, {"Yes", "No", "Cancel"}},
  }};
  return kPresets;
}

const Preset* find_preset(std::string_view name) {
  for (const auto& preset : presets())
    if (preset.name == name) return &preset;
  return nullptr;
}

constexpr std::string_view kButtonsExpected =
    "expected \"Ok\", \"OkCancel\", \"YesNo\" or \"YesNoCancel\", or an object with one of them as its only key "
    "and the labels as its value";

// Accepts a preset name, or an object such as {"YesNo": ["Save", "Discard"]}. The first form
// answers with the preset's texts, the second with the labels themselves: the second button gives
// "No" for plain "YesNo" but "Discard" here.
Result<Buttons> read_buttons(const Json& value) {
  const auto invalid = [](std::string_view reason) {
    return std::unexpected(core::args::invalid("buttons", "message", reason));
  };
  if (value.is_string()) {
    const Preset* preset = find_preset(value.get_ref<const std::string&>());
    if (preset == nullptr) return invalid(kButtonsExpected);
    Buttons out;
    for (const auto text : preset->texts) out.answers.emplace_back(std::string(text));
    for (const auto label : preset->shown) out.shown.emplace_back(label);
    return out;
  }
  // Exactly one key is demanded, which also makes it valid to dereference `begin()` below.
  if (!value.is_object() || value.size() != 1) return invalid(kButtonsExpected);
  const auto& [name, labels] = *value.get_ref<const Json::object_t&>().begin();
  const Preset* preset = find_preset(name);
  if (preset == nullptr) return invalid(kButtonsExpected);
  // One label may come bare; several come as a list in the preset's order.
  const Json list = labels.is_string() ? Json::array({labels}) : labels;
  auto read = core::json::read<std::vector<std::string>>(list);
  if (!read) return invalid(read.error());
  // Labels are matched to buttons by position, so the counts must agree: {"YesNo": ["Save"]} is
  // refused with "YesNo takes 2 label(s), got 1".
  if (read->size() != preset->texts.size()) {
    return invalid(fmt::format("{} takes {} label(s), got {}", name, preset->texts.size(), read->size()));
  }
  Buttons out;
  for (auto& label : *read) {
    // Copied first and moved second; the other way round the answer would be taken from a
    // moved-from string.
    out.answers.emplace_back(label);
    out.shown.push_back(std::move(label));
  }
  return out;
}

// Runs `job` on the main thread: dialogs belong to the event loop.
void on_main(const AppHandle& app, const Resolver& resolver, std::function<void()> job) {
  // On the main thread the job runs at once, before the command returns; from elsewhere it waits
  // for the loop to get to it.
  if (app.on_main_thread()) {
    job();
  } else if (!app.post(std::move(job))) {
    // A job that could not be posted will never lead to `done`, so the page is answered here.
    resolver.reject(std::string(kLoopNotRunning));
  }
}

// What the user picked, turned into the page's answer after the file-system
// scope has been told.
FileDone answer_pick(const AppHandle& app, std::shared_ptr<const Shared> shared, Resolver resolver,
                     FileDialogMode mode, bool multiple, bool recursive) {
  // The dialog may outlive the app; it must not keep it alive.
  std::weak_ptr<AppCore> weak = app.core().weak_from_this();
  return [weak, shared = std::move(shared), resolver = std::move(resolver), mode, multiple,
          recursive](std::optional<std::vector<std::string>> paths) {
    // A cancel and an empty pick both answer null and leave the scope untouched. Past this line
    // `paths` has a first element, which `front` below needs.
    if (!paths || paths->empty()) return resolver.resolve(nullptr);
    // Cut before the handler sees the list, so that a host returning more than was asked for
    // cannot put more into the scope than the page is told about.
    if (!multiple) paths->resize(1);
    if (shared->on_picked) {
      // When the app is already gone the handler is skipped, but the resolver is still answered
      // below.
      if (auto core = weak.lock()) {
        const AppHandle owner(std::move(core));
        // Folders carry the page's `recursive`; paths from an open-files or save dialog go into
        // the files list, with false.
        if (mode == FileDialogMode::open_folders) shared->on_picked(owner, {}, *paths, recursive);
        else shared->on_picked(owner, *paths, {}, false);
      }
    }
    // `multiple` decides the shape, not the count: a single path picked with it still comes back
    // as a list of one.
    if (multiple) return resolver.resolve(Json(*paths));
    resolver.resolve(paths->front());
  };
}

void message(const std::shared_ptr<const Shared>& shared, const AppHandle& app, Invoke& invoke) {
  const Json& args = invoke.args_or_empty();
  auto text = core::args::required<std::string>(args, "message", "message");
  if (!text) return invoke.resolver.reject(text.error());
  auto title = core::args::optional<std::string>(args, "title", "message");
  if (!title) return invoke.resolver.reject(title.error());
  auto level = core::args::optional<MessageLevel>(args, "kind", "message");
  if (!level) return invoke.resolver.reject(level.error());
  auto ok_label = core::args::optional<std::string>(args, "okButtonLabel", "message");
  if (!ok_label) return invoke.resolver.reject(ok_label.error());
  auto cancel_label = core::args::optional<std::string>(args, "cancelButtonLabel", "message");
  if (!cancel_label) return invoke.resolver.reject(cancel_label.error());

  Buttons buttons;
  const Json* listed = core::args::find(args, "buttons");
  // An explicit null is treated like an absent key and gives the yes-or-no form.
  if (listed != nullptr && !listed->is_null()) {
    auto read = read_buttons(*listed);
    if (!read) return invoke.resolver.reject(read.error());
    buttons = std::move(*read);
  } else {
    // The yes-or-no form: true for the first button only.
    buttons.shown.push_back(ok_label->value_or("OK"));
    buttons.answers.emplace_back(true);
    if (*cancel_label) {
      buttons.shown.push_back(**cancel_label);
      buttons.answers.emplace_back(false);
    }
  }

  MessageDialog dialog{.window = invoke.window,
                       .title = title->value_or(""),
                       .message = std::move(*text),
                       .level = level->value_or(MessageLevel::info),
                       .buttons = std::move(buttons.shown)};
  auto host = shared->host_of(app);
  if (!host) return invoke.resolver.reject(std::string(kNoDialogHostText));
  MessageDone done = [resolver = invoke.resolver, answers = std::move(buttons.answers)](std::optional<std::size_t> pressed) {
    // No button, or an index out of range, counts as the last one: closing a "YesNoCancel" dialog
    // gives index 2 and so "Cancel". With a lone OK button, closing answers true. Both forms above
    // leave at least one entry in `answers`, so the subtraction cannot wrap.
    const std::size_t index = pressed && *pressed < answers.size() ? *pressed : answers.size() - 1;
    resolver.resolve(answers[index]);
  };
  // The job holds `host` by value to keep it alive until it runs. `mutable` lets it move the
  // dialog and callback out, so it is good for one run only.
  on_main(app, invoke.resolver, [app, host, dialog = std::move(dialog), done = std::move(done)]() mutable {
    host->show_message(app, std::move(dialog), std::move(done));
  });
}

void open(const std::shared_ptr<const Shared>& shared, const AppHandle& app, Invoke& invoke) {
  auto options = core::args::optional<OpenOptions>(invoke.args_or_empty(), "options", "open");
  if (!options) return invoke.resolver.reject(options.error());
  const OpenOptions given = options->value_or(OpenOptions{});
  const bool multiple = given.multiple.value_or(false);
  // `directory` alone picks the mode. Filters are passed on for folders too, while `recursive`
  // does not go to the host but into the answer callback.
  FileDialog dialog{.mode = given.directory.value_or(false) ? FileDialogMode::open_folders : FileDialogMode::open_files,
                    .window = invoke.window,
                    .title = given.title.value_or(""),
                    .filters = given.filters.value_or(std::vector<FileFilter>{}),
                    .default_path = given.default_path,
                    .multiple = multiple};
  auto host = shared->host_of(app);
  if (!host) return invoke.resolver.reject(std::string(kNoDialogHostText));
  // Built before the next statement moves `dialog` away, as it still reads `dialog.mode`.
  FileDone done = answer_pick(app, shared, invoke.resolver, dialog.mode, multiple, given.recursive.value_or(false));
  on_main(app, invoke.resolver, [app, host, dialog = std::move(dialog), done = std::move(done)]() mutable {
    host->show_file(app, std::move(dialog), std::move(done));
  });
}

void save(const std::shared_ptr<const Shared>& shared, const AppHandle& app, Invoke& invoke) {
  auto options = core::args::optional<SaveOptions>(invoke.args_or_empty(), "options", "save");
  if (!options) return invoke.resolver.reject(options.error());
  const SaveOptions given = options->value_or(SaveOptions{});
  FileDialog dialog{.mode = FileDialogMode::save,
                    .window = invoke.window,
                    .title = given.title.value_or(""),
                    .filters = given.filters.value_or(std::vector<FileFilter>{}),
                    .default_path = given.default_path,
                    .multiple = false};
  auto host = shared->host_of(app);
  if (!host) return invoke.resolver.reject(std::string(kNoDialogHostText));
  // The two flags are `multiple` and `recursive`: a save answers with one path, which reaches
  // `on_picked` as a file whether or not it exists yet.
  FileDone done = answer_pick(app, shared, invoke.resolver, FileDialogMode::save, false, false);
  on_main(app, invoke.resolver, [app, host, dialog = std::move(dialog), done = std::move(done)]() mutable {
    host->show_file(app, std::move(dialog), std::move(done));
  });
}

}  // namespace

Plugin dialog(std::shared_ptr<DialogHost> host, PickedHandler on_picked) {
  // The command lambdas and the callbacks of open file dialogs each hold a share, so this lives
  // until the last of them is gone.
  auto shared = std::make_shared<const Shared>(Shared{std::move(host), std::move(on_picked)});
  Plugin plugin{.name = "dialog"};
  plugin.commands["message"] = [shared](const AppHandle& app, Invoke& invoke) { message(shared, app, invoke); };
  plugin.commands["open"] = [shared](const AppHandle& app, Invoke& invoke) { open(shared, app, invoke); };
  plugin.commands["save"] = [shared](const AppHandle& app, Invoke& invoke) { save(shared, app, invoke); };
  return plugin;
}

}  // namespace melvra::fw::plugins
