// The program's GTK entry: its window engine (GTK windows with WebKit web
// views, serving the app's pages from the front end packed into the binary)
// and the run body that assembles the app on it. Only `melvra` links this;
// the assembly itself (src/assembly) stays engine-neutral, so that the headless
// driver runs it without any GUI library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "framework/api/backend.h"
#include "assembly/process.h"

namespace melvra::gui {

// Fails when no display can be opened. Call on the thread that will run the
// event loop, after the browser switches are in the environment.
fw::Result<std::shared_ptr<fw::Backend>> create_engine();

// The run body of process start (assembly::RunBody) on this engine, with the GTK
// dialogs and the X11 global shortcuts.
int run(core::Runtime& startup, assembly::StartEnvironment environment, std::vector<std::string> args);

}  // namespace melvra::gui
