/*
 * Turns the main window's events into tray, memory and page updates. handle_main_window_event
 * picks one handler by the kind of event, and kinds it does not name are ignored. The handlers
 * compare what the window reports with the values kept in MainWindowFlags, so the pages hear of
 * changes rather than of every event. Zoom factors come from two process-wide cells, read at the
 * moment of sending, so a new value reaches the pages with the next emit.
 */
#include "modules/window_events.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "framework/plugins/window_state.h"
#include "modules/window_command.h"
#include "platform/tray_host.h"

namespace melvra::modules {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::modules::window";

// A query that fails counts as false, so a window that cannot tell its state is handled as neither
// minimized, maximized nor full screen.
bool query(const fw::Result<bool>& answer) { return answer && *answer; }

void emit_state(const fw::AppHandle& app, bool maximized, bool fullscreen, bool minimized) {
  (void)app.emit_record(std::string(kWindowStateChangedEvent),
                        fw::OrderedJson{{"isMaximized", maximized}, {"isFullscreen", fullscreen}, {"isMinimized", minimized}});
}

// A tray that shows the program's icon: a desktop service on the session bus,
// or the display's own system tray.
bool tray_host_present(const fw::AppHandle& app) {
  return app.system_tray_present() || platform::status_notifier_watcher_present();
}

void on_close(const fw::AppHandle& app, const SharedAppState& state, const fw::WindowEvent::CloseRequested& close) {
  state->with([&](AppFlags& flags) {
    // Whatever comes next, the next start finds the windows as they are.
    (void)fw::plugins::save_window_state(app, fw::plugins::state_flags::all);
    // is_quitting lets a close through even with minimize_to_tray on; without that test, a quit
    // already under way would end in a hidden window.
    if (!flags.minimize_to_tray || flags.is_quitting) {
      flags.is_quitting = true;
      app.exit(0);
      return;
    }
    *close.prevent = true;
    const auto main = app.window("main");
    if (!main) return;
    if (!tray_host_present(app)) {
      // Hidden, the window could come back only through a second start.
      MELVRA_INFO(kLogTarget, log::tag::win, "no tray to hide the window in: minimizing it instead");
      (void)main->minimize();
      return;
    }
    (void)main->hide();
    // The pages are told "minimized" for a hidden window too. The MainWindowFlags stay untouched
    // here, so on_resized still compares with the state from before the hiding.
    emit_state(app, false, false, true);
    MELVRA_INFO(kLogTarget, log::tag::win, "optimizing memory on close to tray (EmptyWorkingSet)");
    trim_webview_memory();
  });
}

void on_resized(const fw::AppHandle& app, const std::shared_ptr<fw::Window>& window, MainWindowFlags& flags) {
  const bool minimized = query(window->is_minimized());
  // exchange stores the new value and returns the old one, so a second event while still minimized
  // sees true and true and starts no second trim.
  const bool was_minimized = flags.was_minimized.exchange(minimized);
  if (minimized && !was_minimized) {
    MELVRA_INFO(kLogTarget, log::tag::win, "optimizing memory on window minimize (EmptyWorkingSet)");
    app.spawn([]() -> core::Task<void> {
      co_await core::sleep_for(std::chrono::milliseconds(200));
      trim_webview_memory();
    });
  }
  const bool maximized = query(window->is_maximized());
  const bool fullscreen = query(window->is_fullscreen());
  const bool was_maximized = flags.was_maximized.exchange(maximized);
  const bool was_fullscreen = flags.was_fullscreen.exchange(fullscreen);
  if (maximized != was_maximized || fullscreen != was_fullscreen) {
    // Going from maximized to full screen sends the same maximized factor again; only when both
    // are false does the default one go out. A change of minimized alone sends no zoom.
    emit_zoom_factor(app, (maximized || fullscreen) ? maximized_zoom_factor().get() : default_zoom_factor().get());
    emit_state(app, maximized, fullscreen, minimized);
  } else if (minimized != was_minimized) {
    emit_state(app, maximized, fullscreen, minimized);
  }
}

void on_focused(const fw::AppHandle& app, MainWindowFlags& flags, bool focused) {
  // The order matters: losing focus returns before the exchange, so it does not use up the
  // one-time flag.
  if (!focused || flags.first_focus_seen.exchange(true)) return;
  if (app.window("main")) emit_zoom_factor(app, default_zoom_factor().get());
}

}  // namespace

core::MutexCell<float>& maximized_zoom_factor() {
  static core::MutexCell<float> cell(1.0f);
  return cell;
}

core::MutexCell<float>& default_zoom_factor() {
  static core::MutexCell<float> cell(1.0f);
  return cell;
}

void emit_zoom_factor(const fw::AppHandle& app, float factor) {
  // The shortest decimal that reads back as the same float: 0.8, not
  // 0.800000011920929.
  const fw::Json value = std::isfinite(factor) ? fw::Json(std::stod(fmt::format("{}", factor))) : fw::Json(nullptr);
  (void)app.emit(std::string(kSetZoomFactorEvent), value);
}

void handle_main_window_event(const fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                              const SharedAppState& state, MainWindowFlags& flags, const fw::WindowEvent& event) {
  if (const auto* close = std::get_if<fw::WindowEvent::CloseRequested>(&event.kind)) {
    on_close(app, state, *close);
  } else if (std::holds_alternative<fw::WindowEvent::Resized>(event.kind) ||
             std::holds_alternative<fw::WindowEvent::StateChanged>(event.kind)) {
    // Minimising and restoring change no size on every desktop; the state
    // change stands for the resize that goes with them elsewhere.
    on_resized(app, window, flags);
  } else if (const auto* focus = std::get_if<fw::WindowEvent::Focused>(&event.kind)) {
    on_focused(app, flags, focus->focused);
  }
}

}  // namespace melvra::modules
