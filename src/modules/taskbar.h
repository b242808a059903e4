// The main window's taskbar thumbnail buttons: the shared record behind
// them and the play state that the front end reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/api/app.h"

namespace melvra::modules {

struct TaskbarSubclassData {
  std::function<void(const std::string& action)> on_button;
  std::uint32_t button_created_message = 0;
  std::atomic<bool> is_playing{false};
};

// Null until the set-up hook installs the buttons.
std::atomic<TaskbarSubclassData*>& taskbar_subclass_data();

// Stores the play state and redraws the play/pause button of "main". Success
// also when the buttons are not installed or there is no main window.
fw::Result<> set_taskbar_playing(const fw::AppHandle& app, bool playing);

}  // namespace melvra::modules
