// Assembly of the application: shared state, plugins, schemes, managed
// state, the dispatcher and the set-up hook, the way `run` builds it for the
// window back end and the headless driver alike.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "core/runtime.h"
#include "framework/api/app.h"

namespace melvra::main {

struct Assembled {
  fw::Builder builder;
  fw::Context context;
  app::SharedAppState state;
};

// Steps up to the context; the caller builds the app with its back end and
// runs it. `startup` is the start-up runtime that keeps the stream listener.
Assembled assemble(core::Runtime& startup, std::vector<std::string> args);

// Builds the app on `backend`; a failure is fatal ("Failed to start
// application").
fw::App build_app(Assembled assembled, std::shared_ptr<fw::Backend> backend);

}  // namespace melvra::main
