/*
 * Serves the deeplink command: the arguments are parsed into one of three actions, and the
 * matching run_action overload produces the reply. Links go to handle_deep_link; both file actions
 * raise the main window, then read through read_file_of_kind, which moves the blocking read off
 * the coroutine. Each failure travels back as an error text in the result.
 */
#include "modules/deeplink_command.h"

#include <fmt/format.h>

#include "core/args.h"
#include "core/json_read.h"
#include "core/log.h"
#include "modules/deeplinks.h"

namespace melvra::modules {

namespace {

using fw::Json;

constexpr std::string_view kTarget = "melvra_lib::modules::deeplinks";
constexpr std::string_view kMainWindow = "main";

std::string read_failure(std::string_view reason) { return fmt::format("Ошибка чтения файла: {}", reason); }

// Best effort: a missing window or a failed show or focus does not stop the file from being read.
void bring_main_forward(const fw::AppHandle& app) {
  const auto main = app.window(kMainWindow);
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

// The path comes from a page, so only a file of the kind the action names is
// read: without this, any readable file of the user could be pulled into the
// page (and, for playlists, broadcast to every window).
core::Task<fw::Result<std::string>> read_file_of_kind(fw::AppHandle app, std::string path,
                                                      std::string_view extension) {
  // Compares the end of the name exactly, case included, before anything is opened. `extension` is
  // a view, so its text must outlive the task.
  if (!path.ends_with(extension)) co_return std::unexpected(read_failure(fmt::format("not a {} file", extension)));
  auto job = [path = std::move(path)] { return read_handed_file(path); };
  auto read = co_await core::run_blocking(app.blocking(), std::move(job));
  // Two layers can fail: the outer result is the pool job itself, the inner one is what
  // read_handed_file reports.
  if (!read) co_return std::unexpected(read_failure(read.error()));
  if (!*read) co_return std::unexpected(read_failure(read->error()));
  co_return std::move(**read);
}

core::Task<fw::Result<fw::Reply>> run_action(fw::AppHandle app, DeeplinkHandleUrl action) {
  auto handled = handle_deep_link(action.url, app);
  if (!handled) co_return std::unexpected(std::move(handled.error()));
  co_return fw::Reply(Json{{"success", true}});
}

core::Task<fw::Result<fw::Reply>> run_action(fw::AppHandle app, DeeplinkPresetFile action) {
  MELVRA_INFO(kTarget, log::tag::io, "preset file: {}", action.file_path);
  bring_main_forward(app);
  auto reading = read_file_of_kind(app, std::move(action.file_path), kPresetExtension);
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return fw::Reply(Json{{"content", std::move(*text)}});
}

core::Task<fw::Result<fw::Reply>> run_action(fw::AppHandle app, DeeplinkPlaylistFile action) {
  MELVRA_INFO(kTarget, log::tag::io, "playlist file: {}", action.file_path);
  bring_main_forward(app);
  auto reading = read_file_of_kind(app, std::move(action.file_path), kPlaylistExtension);
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Emitting comes before the reply because the reply moves the text away. When it fails the page
  // gets an error, although the file was read.
  auto emitted = app.emit("deep-link:playlist", *text);
  if (!emitted) co_return std::unexpected(fmt::format("Не удалось отправить событие: {}", emitted.error()));
  co_return fw::Reply(Json{{"content", std::move(*text)}});
}

}  // namespace

core::Task<fw::Result<fw::Reply>> deeplink_command(fw::AppHandle app, fw::Invoke invoke) {
  auto action = core::args::required<DeeplinkAction>(invoke.args_or_empty(), "action", kDeeplinkCommand);
  if (!action) co_return std::unexpected(std::move(action.error()));
  // Overload resolution on the held type picks the action. Handle and action are passed by value,
  // so the coroutine owns both while it is suspended.
  auto running = std::visit([&app](auto chosen) { return run_action(app, std::move(chosen)); }, std::move(*action));
  auto reply = co_await std::move(running);
  co_return reply;
}

}  // namespace melvra::modules
