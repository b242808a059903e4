// The global-shortcut plugin "global-shortcut": system-wide key
// combinations that reach the program while it is in the background.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/api/app.h"

namespace melvra::fw::plugins {

struct ShortcutEvent {
  std::string accelerator;
  enum class State : std::uint8_t { pressed, released } state = State::pressed;
};
using ShortcutHandler = std::function<void(const AppHandle&, const ShortcutEvent&)>;
Plugin global_shortcut(ShortcutHandler handler);

}  // namespace melvra::fw::plugins
