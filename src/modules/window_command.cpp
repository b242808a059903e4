/*
 * Carries out the window actions that a page requests by name, and answers each with a small JSON
 * object. `window_command` reads the action and walks a chain of comparisons; the first match does
 * its work and returns. Slow work goes to the blocking pool, while the miniplayer is looked up and
 * built on the main thread. The miniplayer is created once and from then on hidden and shown, and
 * every change of that is sent to the pages as an event.
 */
#include "modules/window_command.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/args.h"
#include "core/storage.h"
#include "framework/plugins/window_state.h"
#include "modules/overlay.h"
#include "platform/app_identity.h"
#include "platform/process_memory.h"

namespace melvra::modules {

namespace {

using fw::Json;

constexpr std::string_view kMainLabel = "main";

// Code points with the Unicode White_Space property, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680", "\u2000",
    "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Strips both ends until a whole pass over the table removes nothing. One pass is not enough: for
// " \tPC" the tab is tried before the space, so the first pass leaves "\tPC" and the second
// removes the tab. Text made only of white space ends empty.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// UTF-8 is checked before trimming, since the table compares whole encoded characters and the name
// ends up in a JSON reply.
std::optional<std::string> usable_name(const std::optional<std::string>& value) {
  if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
  const auto name = trim_white_space(*value);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

Json success() { return Json{{"success", true}}; }

fw::Result<fw::Reply> reply(Json value) { return fw::Reply(std::move(value)); }

[[noreturn]] void exit_now() {
  // No reply, no state save, no close handling: the pages go with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  // `_Exit` runs no destructors or exit handlers and need not flush the streams, hence the two
  // flushes before it.
  std::_Exit(0);
}

}  // namespace

// Takes the first source that still has text after trimming. With COMPUTERNAME blank and HOSTNAME
// " studio ", the answer is "studio". The lookup is a parameter, so the order does not depend on
// the real environment.
std::string device_name_from(const std::function<std::optional<std::string>(std::string_view name)>& variable,
                             const std::optional<std::string>& machine_name) {
  if (auto name = usable_name(variable("COMPUTERNAME"))) return std::move(*name);
  if (auto name = usable_name(variable("HOSTNAME"))) return std::move(*name);
  if (auto name = usable_name(machine_name)) return std::move(*name);
  return "Linux PC";
}

std::string get_device_name() {
  const auto variable = [](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a view does not promise, so the name is copied
    // first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return device_name_from(variable, platform::machine_name());
}

// The window starts hidden and without focus, so that building it shows nothing and
// `toggle_miniplayer` decides when it appears.
fw::WindowDeclaration miniplayer_declaration(const fw::Context& context) {
  fw::WindowDeclaration declaration;
  declaration.label = std::string(kMiniplayerLabel);
  declaration.url = "miniplayer.html";
  declaration.title = "Miniplayer";
  declaration.create_at_start = false;
  declaration.size = {300, 300};
  declaration.min_size = fw::Size{200, 56};
  declaration.max_size = fw::Size{800, 800};
  declaration.resizable = true;
  declaration.maximizable = false;
  declaration.decorations = false;
  declaration.shadow = false;
  declaration.transparent = true;
  declaration.always_on_top = true;
  declaration.visible = false;
  declaration.focus = false;
  declaration.center = true;
  // The miniplayer takes over the browser arguments declared for "main"; without such a
  // declaration they keep their default.
  for (const auto& declared : context.windows) {
    if (declared.label == kMainLabel) declaration.additional_browser_args = declared.additional_browser_args;
  }
  return declaration;
}

fw::Result<std::shared_ptr<fw::Window>> create_miniplayer_window(const fw::AppHandle& app) {
  // Looked up and built in one main-thread step, so that two toggles at
  // once cannot both build it.
  auto made = app.run_on_main([app]() -> fw::Result<std::shared_ptr<fw::Window>> {
    // An existing window is returned as it is, hidden or visible, so the close handler below is
    // attached just once per window.
    if (auto existing = app.window(kMiniplayerLabel)) return existing;
    auto built = app.build_window(miniplayer_declaration(app.context()));
    if (!built) return std::unexpected(built.error());
    (*built)->on_event([app](const fw::WindowEvent& event) {
      // Only close requests matter here. They are stopped and turned into hiding, which keeps the
      // window for the next toggle. The hiding is spawned as a task, so the handler itself returns
      // at once.
      const auto* close = std::get_if<fw::WindowEvent::CloseRequested>(&event.kind);
      if (close == nullptr) return;
      *close->prevent = true;
      app.spawn([app] { return notify_miniplayer_closed(app); });
    });
    return *built;
  });
  // Two layers again: the outer result is the hop to the main thread, the inner one the lookup or
  // build. Either failure gets the same prefix.
  if (made && *made) return std::move(**made);
  return std::unexpected(fmt::format("Failed to create miniplayer window: {}", made ? made->error() : made.error()));
}

// A window built by this very call is still hidden, so the first toggle shows it. Visibility that
// cannot be read counts as hidden. The event and the return value give the state asked for: a
// visible window yields `false`.
fw::Result<bool> toggle_miniplayer(const fw::AppHandle& app) {
  const auto window = create_miniplayer_window(app);
  if (!window) return std::unexpected(window.error());
  const bool visible = (*window)->is_visible().value_or(false);
  if (visible) {
    (void)(*window)->hide();
  } else {
    (void)(*window)->show();
    (void)(*window)->set_focus();
    (void)(*window)->unminimize();
  }
  (void)app.emit(std::string(kMiniplayerStateEvent), Json{{"active", !visible}});
  return !visible;
}

// Takes the handle by value, because the coroutine may run after the close handler that spawned it
// has returned. With no window left, the pages are still told that it is inactive.
core::Task<void> notify_miniplayer_closed(fw::AppHandle app) {
  if (const auto window = app.window(kMiniplayerLabel)) (void)window->hide();
  (void)app.emit(std::string(kMiniplayerStateEvent), Json{{"active", false}});
  co_return;
}

void trim_webview_memory() { platform::trim_process_tree_memory(); }

core::Task<fw::Result<fw::Reply>> window_command(fw::AppHandle app, fw::Invoke invoke) {
  // `payload` is accepted with any value and used by no action.
  auto action = core::args::required<std::string>(invoke.args_or_empty(), "action", "window");
  if (!action) co_return std::unexpected(std::move(action.error()));

  // Actions on "main" do nothing without it and ignore failed operations.
  const auto main = app.window(kMainLabel);
  if (*action == "minimize") {
    if (main) (void)main->minimize();
    co_return reply(success());
  }
  if (*action == "toggle_maximize") {
    if (main) {
      // A state that cannot be read counts as not maximised, so the window is then maximised.
      if (main->is_maximized().value_or(false)) {
        (void)main->unmaximize();
      } else {
        (void)main->maximize();
      }
    }
    co_return reply(success());
  }
  if (*action == "close") {
    // The same request as the frame's close button: the main window's own
    // handler decides between the tray and the end of the program.
    if (main) (void)main->close();
    co_return reply(success());
  }
  if (*action == "optimize_memory") {
    auto trim = [] { trim_webview_memory(); };
    // Awaited, so the answer follows the attempt, but its outcome is dropped and the page gets
    // success either way.
    const auto trimmed = co_await core::run_blocking(app.blocking(), std::move(trim));
    (void)trimmed;
    co_return reply(success());
  }
  if (*action == "get_state") {
    // Without the main window the reply is an empty object, so a page can tell "no window" from a
    // window with both flags false.
    if (!main) co_return reply(Json::object());
    const bool maximized = main->is_maximized().value_or(false);
    const bool fullscreen = main->is_fullscreen().value_or(false);
    co_return reply(Json{{"isMaximized", maximized}, {"isFullScreen", fullscreen}});
  }
  if (*action == "get_device_name") co_return reply(Json{{"name", get_device_name()}});
  if (*action == "toggle_miniplayer") {
    const auto active = toggle_miniplayer(app);
    if (!active) co_return std::unexpected(active.error());
    co_return reply(Json{{"active", *active}});
  }
  if (*action == "toggle_overlay") {
    const auto active = toggle_overlay_state(app);
    if (!active) co_return std::unexpected(active.error());
    co_return reply(Json{{"is_overlay", *active}});
  }
  if (*action == "save_state") {
    auto save = [app] { (void)fw::plugins::save_window_state(app, fw::plugins::state_flags::all); };
    const auto saved = co_await core::run_blocking(app.blocking(), std::move(save));
    (void)saved;
    co_return reply(success());
  }
  // These three names are accepted and answered, and no window is touched.
  if (*action == "set_native_transparency" || *action == "enable_native_transparency" ||
      *action == "disable_native_transparency") {
    co_return reply(success());
  }
  if (*action == "exit") exit_now();
  // Reached only when no comparison matched; names are compared exactly, so "Close" ends here too.
  co_return std::unexpected(fmt::format("Unknown action: {}", *action));
}

}  // namespace melvra::modules
