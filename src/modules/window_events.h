// The main window's event handler, installed by the set-up hook.
#pragma once

#include <atomic>
#include <memory>

#include "app/app_state.h"
#include "framework/api/app.h"

namespace melvra::modules {

struct MainWindowFlags {
  std::atomic<bool> first_focus_seen{false};
  std::atomic<bool> was_minimized{false};
  std::atomic<bool> was_maximized{false};
  std::atomic<bool> was_fullscreen{false};
};

void handle_main_window_event(const fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                              const app::SharedAppState& state, MainWindowFlags& flags, const fw::WindowEvent& event);

}  // namespace melvra::modules
