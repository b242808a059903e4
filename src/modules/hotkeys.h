// Global shortcuts: the handler the global-shortcut plugin calls on the main
// thread for each press and release of a registered shortcut.
#pragma once

#include "framework/plugins/plugins.h"

namespace melvra::modules {

void on_global_shortcut(const fw::AppHandle& app, const fw::plugins::ShortcutEvent& event);

}  // namespace melvra::modules
