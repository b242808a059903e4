// The global-shortcut plugin "global-shortcut": system-wide key
// combinations that reach the program while it is in the background.
//
// The plugin works through the `ShortcutHost` in the app's managed state
// (manage one before the app is built; without one, registering fails).
// Every press and release of every shortcut registered through that host,
// by native code or by the page commands, goes to the one handler given
// here, on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/api/app.h"
#include "framework/api/shortcuts.h"

namespace melvra::fw::plugins {

struct ShortcutEvent {
  using State = ShortcutState;
  Shortcut shortcut;
  State state = State::pressed;
};
using ShortcutHandler = std::function<void(const AppHandle&, const ShortcutEvent&)>;

// Page commands: is_registered {shortcut} -> bool, register {shortcuts:
// [accelerator...]} -> null (all or none), unregister_all -> null.
Plugin global_shortcut(ShortcutHandler handler);

// The error text when the app has no shortcut host.
inline constexpr std::string_view kNoShortcutHostText = "global shortcuts are not available on this desktop";

}  // namespace melvra::fw::plugins
