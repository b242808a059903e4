// Whether the desktop takes tray icons over the session bus.
//
//   if (!platform::status_notifier_watcher_present() && !app.system_tray_present()) minimise();
//
// A desktop that shows tray icons does it either through a service on the
// session bus that icons register with (a StatusNotifierWatcher, owning the
// name "org.kde.StatusNotifierWatcher") or through the display's own system
// tray, which the window engine knows (fw::AppHandle::system_tray_present).
// A window hidden to the tray comes back only through the tray's icon, so it
// may be hidden only where one of the two is there.
//
// Linux: the name's owner asked of the session bus the environment names
// (never one that GIO would start). Blocks for one round trip, 1 s at most;
// any thread.
#pragma once

#include <string_view>

namespace melvra::platform {

inline constexpr std::string_view kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";

// False without a session bus, or when it does not answer in time.
bool status_notifier_watcher_present();

}  // namespace melvra::platform
