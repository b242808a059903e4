// The main window's event handler, installed by the set-up hook: close to
// the tray (or, with no tray on the desktop to come back from, minimise) or
// end the program, trim memory when the window goes away, and tell the pages
// the window's state and the page zoom to use.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "core/cells.h"
#include "framework/api/app.h"
#include "modules/app_state.h"

namespace melvra::modules {

inline constexpr std::string_view kWindowStateChangedEvent = "window-state-changed";
inline constexpr std::string_view kSetZoomFactorEvent = "set-zoom-factor";

// Zoom of the main page while maximised or full screen, and otherwise; 1.0
// until the first runtime configuration.
core::MutexCell<float>& maximized_zoom_factor();
core::MutexCell<float>& default_zoom_factor();

struct MainWindowFlags {
  std::atomic<bool> first_focus_seen{false};
  std::atomic<bool> was_minimized{false};
  std::atomic<bool> was_maximized{false};
  std::atomic<bool> was_fullscreen{false};
};

// Emits "set-zoom-factor" with the factor (null when it is not finite).
void emit_zoom_factor(const fw::AppHandle& app, float factor);

// Runs on the main thread with each event of the main window.
void handle_main_window_event(const fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                              const SharedAppState& state, MainWindowFlags& flags, const fw::WindowEvent& event);

}  // namespace melvra::modules
