// What the running instance does when the program is started again: deep
// links and preset / playlist files of the new start, then the main window
// to the front.
#pragma once

#include <string>
#include <vector>

#include "framework/api/app.h"

namespace melvra::app {

// Runs on the main thread with the new start's arguments (program path
// first) and working folder; relative file paths among the arguments are
// taken relative to that folder.
void on_second_instance(const fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace melvra::app
