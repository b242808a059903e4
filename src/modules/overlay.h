// The overlay command and the overlay window.
//
// The overlay is a small frameless always-on-top window ("overlay") that
// floats over other programs, placed by the mode and position the main page
// configured. In the "fullscreen" mode the toggle pins the main window itself
// above everything instead. Every change is announced to the pages with
// "overlay-state-changed".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cells.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::modules {

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kOverlayStateEvent = "overlay-state-changed";

using SteadyTime = std::chrono::steady_clock::time_point;

// True while a toggle runs; a second toggle meanwhile is refused.
std::atomic<bool>& overlay_opening();
// When the last accepted toggle ran; toggles less than 300 ms later are
// refused and leave it as it is.
core::MutexCell<std::optional<SteadyTime>>& overlay_toggle_time();
// Whether the overlay window's close handler was installed in this run.
std::atomic<bool>& overlay_handler_installed();

// Where the "docked" mode puts a position: the middle of the nearest edge
// among top, bottom, left and right.
std::string overlay_edge_position(std::string_view position);

// The window "overlay", built from its compiled declaration on first use.
// Errors: "overlay window configuration not found",
// "Failed to create overlay window: {}".
fw::Result<std::shared_ptr<fw::Window>> create_overlay_window(const fw::AppHandle& app);

// Creates or finds the overlay, sets its flags, size and place from the
// stored configuration with `payload`'s overrides (an object of "mode",
// "position", "w", "h", "size"; anything else is ignored; null: none), shows
// it when `show` is set and announces the state.
fw::Result<> overlay_apply_geometry(const fw::AppHandle& app, bool show, const fw::Json* payload = nullptr);

// Unpins the main window and hides the overlay when it exists.
fw::Result<> hide_overlay(const fw::AppHandle& app);

// Shows or hides the overlay (or pins or unpins the main window in the
// "fullscreen" mode); `now` is the monotonic time of the call. Returns the
// new active state; false without acting when refused.
fw::Result<bool> toggle_overlay_state(const fw::AppHandle& app, SteadyTime now = core::clock::steady_now());

// What the overlay's close request starts: hide it, tell the pages, and
// bring the main window to the front.
core::Task<void> notify_overlay_closed(fw::AppHandle app);

// One `overlay` command: {"action": <text>, "payload": <overrides>}, with
// `now` the time a toggle is measured by.
fw::Result<fw::Json> overlay_action(const fw::AppHandle& app, const fw::Json& args, SteadyTime now);

// The `overlay` command as the dispatcher runs it, on the monotonic clock.
core::Task<fw::Result<fw::Reply>> overlay_command(fw::AppHandle app, fw::Invoke invoke);

}  // namespace melvra::modules
