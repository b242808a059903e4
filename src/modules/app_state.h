// The one shared record of the application, behind one mutex. Held by the
// framework's managed state, the set-up hook and the main window's handler.
#pragma once

#include <memory>

#include "core/cells.h"

namespace melvra::modules {

struct AppFlags {
  bool is_quitting = false;
  bool minimize_to_tray = true;
  bool autolaunch_enabled = false;
};

// Read with `get`; decisions that read and write run inside `with`.
using AppState = core::MutexCell<AppFlags>;

using SharedAppState = std::shared_ptr<AppState>;

}  // namespace melvra::modules
