// The engine-neutral host of global shortcuts: key combinations that reach
// the program wherever the keyboard focus is. An accelerator text such as
// "CmdOrCtrl+Shift+P" parses into a `Shortcut` (a set of modifiers and one
// key); an engine (X11 key grabs, the in-process model) claims it from the
// desktop and reports each press and release.
//
// The parser and the canonical text are defined with the global-shortcut
// plugin (plugins/global_shortcut.cpp); the hosts live with their engines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/api/types.h"

namespace melvra::fw {

// Modifier bits of a shortcut. "CmdOrCtrl" is Control on this system.
enum ShortcutModifier : std::uint8_t {
  kModControl = 1U << 0U,
  kModAlt = 1U << 1U,
  kModShift = 1U << 2U,
  kModSuper = 1U << 3U,
};

// Letters, digits and function keys are contiguous, so that an engine can
// map them by offset.
enum class Key : std::uint8_t {
  // clang-format off
  a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
  digit0, digit1, digit2, digit3, digit4, digit5, digit6, digit7, digit8, digit9,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
  f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24,
  // clang-format on
  space,
  enter,
  tab,
  escape,
  backspace,
  delete_,
  insert,
  home,
  end,
  page_up,
  page_down,
  up,
  down,
  left,
  right,
  plus,
  minus,
  equal,
  comma,
  period,
  slash,
  backslash,
  semicolon,
  quote,
  backquote,
  bracket_left,
  bracket_right,
  print_screen,
  media_play_pause,
  media_next_track,
  media_prev_track,
  media_stop,
  volume_up,
  volume_down,
  volume_mute,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // ShortcutModifier bits
  Key key = Key::a;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
  friend auto operator<=>(const Shortcut&, const Shortcut&) = default;
};

// Modifier names and one key name joined by "+", case-insensitive, spaces
// around the parts allowed: "CmdOrCtrl+Alt+K", "shift+f5", "Ctrl+Plus".
// Modifiers: CmdOrCtrl, CommandOrControl, Ctrl, Control, Alt, Option, Shift,
// Super, Meta, Cmd, Command. The error text says what is wrong.
Result<Shortcut> parse_shortcut(std::string_view accelerator);

// The canonical text: modifiers in the order Ctrl, Alt, Shift, Super, then
// the key's own name ("Ctrl+Alt+K", "Shift+MediaPlayPause"). Every spelling
// of one shortcut gives the same text, and the text parses back to it.
std::string shortcut_text(const Shortcut& shortcut);
std::string_view key_name(Key key);

enum class ShortcutState : std::uint8_t { pressed, released };
using ShortcutListener = std::function<void(const Shortcut&, ShortcutState)>;

class ShortcutHost {
 public:
  virtual ~ShortcutHost() = default;

  // Main thread only. Claiming a shortcut fails when it is registered here
  // already or when the desktop (another program) holds it; releasing one
  // fails when it is not registered here.
  virtual Result<> register_shortcut(const Shortcut& shortcut) = 0;
  virtual Result<> unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual Result<> unregister_all() = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;

  // Hears every press and release of a registered shortcut, on the main
  // thread. Holding a combination down repeats the press; the release comes
  // once. Replaces the listener set before.
  virtual void set_listener(ShortcutListener listener) = 0;
};

}  // namespace melvra::fw
