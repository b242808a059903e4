// What the tray icon and its menu do when the user uses them.
#pragma once

#include <string>
#include <string_view>

#include "framework/api/app.h"

namespace melvra::modules {

inline constexpr std::string_view kTrayShowItem = "show_app";
inline constexpr std::string_view kTrayQuitItem = "quit_app";

// Brings "main" back: shown, focused and no longer minimised. Each step is
// tried even when an earlier one failed.
void show_main_window(const fw::AppHandle& app);

// "show_app" shows the main window, "quit_app" ends the program with code 0;
// other items are ignored.
void on_tray_menu_event(const fw::AppHandle& app, const std::string& item_id);

// A left click (on release) or a double click of any button shows the main
// window; everything else is ignored.
void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);

}  // namespace melvra::modules
