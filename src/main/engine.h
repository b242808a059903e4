// The window engine of the program: GTK windows with WebKit web views,
// serving the app's pages from the front end packed into the binary.
#pragma once

#include <memory>

#include "framework/api/backend.h"

namespace melvra::main {

// Fails when no display can be opened. Call on the thread that will run the
// event loop, after the browser switches are in the environment.
fw::Result<std::shared_ptr<fw::Backend>> create_engine();

}  // namespace melvra::main
