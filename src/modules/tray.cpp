/*
 * Turns tray menu choices and tray icon events into calls on the app handle, with both handlers
 * sharing one routine that brings the main window back.
 */
#include "modules/tray.h"

namespace melvra::modules {

void show_main_window(const fw::AppHandle& app) {
  const auto window = app.window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
  (void)window->unminimize();
}

void on_tray_menu_event(const fw::AppHandle& app, const std::string& item_id) {
  if (item_id == kTrayShowItem) {
    show_main_window(app);
  } else if (item_id == kTrayQuitItem) {
    app.exit(0);
  }
}

void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event) {
  using Event = fw::TrayIconEvent;
  // Testing for `up` counts a press and its release once, not twice.
  const bool left_release =
      event.kind == Event::Kind::click && event.button == Event::Button::left && event.state == Event::State::up;
  if (left_release || event.kind == Event::Kind::double_click) show_main_window(app);
}

}  // namespace melvra::modules
