#include "modules/window_events.h"

namespace melvra::modules {

// Zoom, close-to-tray and the "window-state-changed" event come with the
// window module of the desktop integration.
void handle_main_window_event(const fw::AppHandle&, const std::shared_ptr<fw::Window>&, const app::SharedAppState&,
                              MainWindowFlags&, const fw::WindowEvent&) {}

}  // namespace melvra::modules
