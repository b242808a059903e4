// Global hotkeys: the `hotkey` command, with which the pages bind accelerator
// texts to action ids, and the handler the global-shortcut plugin calls on
// the main thread for each press and release of a registered shortcut. A new
// press of a bound shortcut reaches the pages as "hotkey-action" with the
// action id; the native side never reads the ids.
//
// Two process-wide registries, keyed by the canonical shortcut text: the
// bindings (shortcut -> action id) and the shortcuts held down right now.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_read.h"
#include "core/runtime.h"
#include "framework/api/app.h"
#include "framework/api/shortcuts.h"
#include "framework/plugins/plugins.h"

namespace melvra::modules {

inline constexpr std::string_view kHotkeyCommand = "hotkey";
inline constexpr std::string_view kHotkeyActionEvent = "hotkey-action";

// The `action` argument, tagged by its own key "action".
struct HotkeyRegister {
  std::string accelerator;
  std::string id;  // the action id
};
struct HotkeyUnregister {
  std::string id;  // the accelerator text of the shortcut, not an action id
};
struct HotkeyUnregisterAll {};
using HotkeyAction = std::variant<HotkeyRegister, HotkeyUnregister, HotkeyUnregisterAll>;

// {"action":"register","accelerator":"...","id":"..."}, {"action":"unregister",
// "id":"..."} or {"action":"unregister_all"}; other keys are ignored.
constexpr auto json_shape(core::json::tag<HotkeyRegister>) {
  return core::json::record("HotkeyRegister", core::json::field("accelerator", &HotkeyRegister::accelerator),
                            core::json::field("id", &HotkeyRegister::id));
}
constexpr auto json_shape(core::json::tag<HotkeyUnregister>) {
  return core::json::record("HotkeyUnregister", core::json::field("id", &HotkeyUnregister::id));
}
constexpr auto json_shape(core::json::tag<HotkeyUnregisterAll>) {
  return core::json::record<HotkeyUnregisterAll>("HotkeyUnregisterAll");
}
constexpr auto json_shape(core::json::tag<HotkeyAction>) {
  return core::json::tagged<HotkeyAction>("HotkeyAction", "action", core::json::alternative<HotkeyRegister>("register"),
                                          core::json::alternative<HotkeyUnregister>("unregister"),
                                          core::json::alternative<HotkeyUnregisterAll>("unregister_all"));
}

// hotkey {action}: {"success": true}, or the error text. Runs as a task; the
// app's shortcut host is used on the main thread while the task waits off
// the task pool.
core::Task<fw::Result<fw::Reply>> hotkey_command(fw::AppHandle app, fw::Invoke invoke);

// The shortcut, or none (with an info line saying why).
std::optional<fw::Shortcut> parse_accelerator(std::string_view accelerator);

// Pressed: true only when the shortcut was not held yet (a repeat while held
// gives false). Released: forgets it and gives false.
bool track_held_hotkey(const std::string& shortcut_text, bool pressed);

void on_global_shortcut(const fw::AppHandle& app, const fw::plugins::ShortcutEvent& event);

}  // namespace melvra::modules
