// The main window's taskbar thumbnail buttons: the record behind them, their
// installation and the play state that the front end reports.
#pragma once

#include <array>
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

// Null until the set-up hook installs the buttons, and again once the main
// window is gone.
std::atomic<TaskbarSubclassData*>& taskbar_subclass_data();

enum class TaskbarIcon : std::uint8_t { previous, play, pause, next };
inline constexpr std::uint32_t kTaskbarIconSize = 32;
using TaskbarIconPixels = std::array<std::uint32_t, kTaskbarIconSize * kTaskbarIconSize>;

// Paints one button icon: 32 x 32 pixels in top-down rows, each the colour
// 0xF4F4F5 under an alpha from the shape's coverage (16 samples a pixel,
// at most 224).
TaskbarIconPixels draw_taskbar_icon(TaskbarIcon icon);

// Paints and makes the four icons (previous, play, pause, next); the first
// failure is returned and the icons made before it are destroyed.
std::expected<platform::taskbar::Icons, std::string> create_taskbar_icons();
// The three buttons as the record's play state shows them: "Previous",
// "Pause" with the pause icon while playing (else "Play" with the play
// icon), "Next"; ids 1, 2, 3.
platform::taskbar::Buttons taskbar_buttons(const TaskbarSubclassData& data);
// Adds the buttons, or updates them when adding fails; both failing gives
// "add failed: {}; update failed: {}".
fw::Result<> add_taskbar_buttons(const std::string& window, const TaskbarSubclassData& data);
// Clears the published record, destroys its icons and frees it.
void release_taskbar_icons(TaskbarSubclassData* data);

// Emits "media-button" with the button's action.
void on_taskbar_button(const fw::AppHandle& app, const std::string& action);

// Installs the subclass and the buttons on "main" (the set-up hook's step).
// Each "TaskbarButtonCreated" adds the buttons again. When that window is
// destroyed, the subclass goes and the icons are released.
fw::Result<> setup_taskbar_controls(const fw::AppHandle& app, const std::string& window);

// Stores the play state and redraws the play/pause button of "main": an
// update, else an add; both failing gives "update failed: {}; add failed:
// {}". Success also when the buttons are not installed or there is no main
// window.
fw::Result<> set_taskbar_playing(const fw::AppHandle& app, bool playing);

}  // namespace melvra::modules
