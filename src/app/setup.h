// The set-up hook: runs once on the main thread when the event loop is
// ready and the start-up windows exist.
#pragma once

#include "app/app_state.h"
#include "framework/api/app.h"

namespace melvra::app {

// An error ends start-up.
fw::Result<> setup_app(const fw::AppHandle& app, const SharedAppState& state);

}  // namespace melvra::app
