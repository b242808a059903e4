// The set-up hook: runs once on the main thread when the event loop is
// ready and the start-up windows exist.
#pragma once

#include <string>
#include <vector>

#include "framework/api/app.h"
#include "modules/app_state.h"

namespace melvra::app {

struct StartupFiles {
  std::vector<std::string> presets;
  std::vector<std::string> playlists;
};

// The .melvrapreset and .melvraplaylist arguments after the program path,
// in command-line order (the suffix test is exact).
StartupFiles collect_startup_files(const std::vector<std::string>& args);

// An error ends start-up.
fw::Result<> setup_app(const fw::AppHandle& app, const modules::SharedAppState& state);

}  // namespace melvra::app
