// The main window's taskbar thumbnail buttons: the record behind them, their
// installation and the play state that the front end reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/api/app.h"
#include "platform/taskbar.h"

namespace melvra::modules {

struct TaskbarSubclassData {
  std::function<void(const std::string& action)> on_button;
  platform::taskbar::Icons icons{};
  std::uint32_t button_created_message = 0;
  std::atomic<bool> is_playing{false};
};

// Null until the set-up hook installs the buttons.
std::atomic<TaskbarSubclassData*>& taskbar_subclass_data();

std::expected<platform::taskbar::Icons, std::string> create_taskbar_icons();
// Adds previous, play or pause (after the record's flag) and next.
fw::Result<> add_taskbar_buttons(const std::string& window, const TaskbarSubclassData& data);
// Clears the published record, destroys its icons and frees it.
void release_taskbar_icons(TaskbarSubclassData* data);

// Emits "media-button" with the button's action.
void on_taskbar_button(const fw::AppHandle& app, const std::string& action);

// Installs the subclass and the buttons on "main" (the set-up hook's step).
fw::Result<> setup_taskbar_controls(const fw::AppHandle& app, const std::string& window);

// Stores the play state and redraws the play/pause button of "main". Success
// also when the buttons are not installed or there is no main window.
fw::Result<> set_taskbar_playing(const fw::AppHandle& app, bool playing);

}  // namespace melvra::modules
