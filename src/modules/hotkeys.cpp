#include "modules/hotkeys.h"

namespace melvra::modules {

// No shortcut is registered until the hotkey command exists; its bindings
// and the "hotkey-action" event come with it.
void on_global_shortcut(const fw::AppHandle&, const fw::plugins::ShortcutEvent&) {}

}  // namespace melvra::modules
