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
// "taskbar.subclass", "taskbar.buttons", "frame.attribute").
void fail_next(const std::string& operation, const std::string& error);
// Simulates a click of a taskbar button on `window`.
bool click_taskbar_button(const std::string& window, int id);

// The subclassed windows with their buttons, and the live icons in the order
// they were made: size and the SHA-256 of their pixels.
nlohmann::json inspect_taskbar();
nlohmann::json inspect_frames();
// Forgets everything (between tests).
void reset();

}  // namespace melvra::platform::model
