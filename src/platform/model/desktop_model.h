// What the modelled desktop capabilities were asked to do, for tests and
// the headless driver's inspection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace melvra::platform::model {

// Makes the next call of `operation` fail with `error` ("taskbar.icons",
// "taskbar.subclass", "taskbar.add", "taskbar.update", "frame.attribute").
void fail_next(const std::string& operation, const std::string& error);
// Simulates a click of a taskbar button on `window`.
bool click_taskbar_button(const std::string& window, int id);
// Simulates the shell recreating the window's taskbar entry (as after its
// restart): the buttons are gone and the subclass hears
// "TaskbarButtonCreated". False when the window has no subclass.
bool recreate_taskbar_entry(const std::string& window);

// The subclassed windows with their buttons (id, icon handle, tooltip; null
// before they are added), and the live icons in the order they were made:
// handle, size and the SHA-256 of their pixels.
nlohmann::json inspect_taskbar();
nlohmann::json inspect_frames();
// Forgets everything (between tests).
void reset();

}  // namespace melvra::platform::model
