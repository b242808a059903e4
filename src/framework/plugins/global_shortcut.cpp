/*
 * Turns accelerator text such as "Ctrl+Shift+K" into a modifier mask plus one key and back again,
 * and offers global shortcuts to pages as plugin commands. The name tables serve both directions:
 * parsing accepts any listed spelling, while printing uses one fixed name per key. Commands check
 * and parse their arguments on the calling thread, then hop to the main thread to use the host
 * found in the app's state, and answer through the resolver. At set-up the plugin hooks one
 * listener into that host, which passes presses and releases to the shared handler, also on the
 * main thread.
 */
#include "framework/plugins/global_shortcut.h"

#include <algorithm>
#include <array>
#include <optional>
#include <typeindex>
#include <vector>

#include <fmt/format.h>

#include "core/args.h"
#include "framework/api/app_core.h"
#include "framework/api/errors.h"

namespace melvra::fw {

namespace {

// Ignores case for ASCII letters only, independent of the locale; texts of different length never
// match.
bool same_text(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Strips spaces and tabs only. The result is a view into `text`, and blank input gives an empty
// view, which the parser treats as a missing part.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Several names may share a bit, so a spelling is lost once parsed: "Cmd" and "Meta" both come
// back from `shortcut_text` as "Super".
struct ModifierName {
  std::string_view name;
  std::uint8_t bit;
};

// Command and Meta have no key of their own here: they stand for Super, and
// CmdOrCtrl for Control, as on every desktop but the one with a Command key.
constexpr std::array<ModifierName, 11> kModifierNames{{
    {"CmdOrCtrl", kModControl},
    {"CommandOrControl", kModControl},
    {"Ctrl", kModControl},
    {"Control", kModControl},
    {"Alt", kModAlt},
    {"Option", kModAlt},
    {"Shift", kModShift},
    {"Super", kModSuper},
    {"Meta", kModSuper},
    {"Cmd", kModSuper},
    {"Command", kModSuper},
}};

// The keys with a name of their own: the canonical name first, then the
// other accepted spellings.
struct NamedKey {
  Key key;
  std::string_view name;
  // Unused slots stay empty, and `key_of` skips them.
  std::array<std::string_view, 2> others{};
};

constexpr std::array<NamedKey, 35> kNamedKeys{{
    {Key::space, "Space"},
    {Key::enter, "Enter", {"Return"}},
    {Key::tab, "Tab"},
    {Key::escape, "Escape", {"Esc"}},
    {Key::backspace, "Backspace"},
    {Key::delete_, "Delete", {"Del"}},
    {Key::insert, "Insert"},
    {Key::home, "Home"},
    {Key::end, "End"},
    {Key::page_up, "PageUp"},
    {Key::page_down, "PageDown"},
    {Key::up, "Up", {"ArrowUp"}},
    {Key::down, "Down", {"ArrowDown"}},
    {Key::left, "Left", {"ArrowLeft"}},
    {Key::right, "Right", {"ArrowRight"}},
    // "+" itself separates the parts, so the plus key is only ever "Plus".
    {Key::plus, "Plus"},
    {Key::minus, "Minus", {"-"}},
    {Key::equal, "Equal", {"="}},
    {Key::comma, "Comma", {","}},
    {Key::period, "Period", {"."}},
    {Key::slash, "Slash", {"/"}},
    {Key::backslash, "Backslash", {"\\"}},
    {Key::semicolon, "Semicolon", {";"}},
    {Key::quote, "Quote", {"'"}},
    {Key::backquote, "Backquote", {"`"}},
    {Key::bracket_left, "BracketLeft", {"["}},
    {Key::bracket_right, "BracketRight", {"]"}},
    {Key::print_screen, "PrintScreen"},
    {Key::media_play_pause, "MediaPlayPause"},
    {Key::media_next_track, "MediaNextTrack"},
    {Key::media_prev_track, "MediaPrevTrack", {"MediaPreviousTrack"}},
    {Key::media_stop, "MediaStop"},
    {Key::volume_up, "VolumeUp", {"AudioVolumeUp"}},
    {Key::volume_down, "VolumeDown", {"AudioVolumeDown"}},
    {Key::volume_mute, "VolumeMute", {"AudioVolumeMute"}},
}};

// The position of a character here is its distance from `Key::a`, and likewise for the digits and
// function keys below, so these tables must keep the order of the enumerators.
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::array<std::string_view, 24> kFunctionKeys{
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
};

// Needs the enumerators of a run to be consecutive: "K" is at index 10 of the letters, so it
// becomes `Key::a` plus 10.
Key offset(Key first, std::size_t by) { return static_cast<Key>(static_cast<std::size_t>(first) + by); }

std::optional<std::uint8_t> modifier_of(std::string_view part) {
  for (const auto& modifier : kModifierNames) {
    if (same_text(part, modifier.name)) return modifier.bit;
  }
  return std::nullopt;
}

// A single character is tried as a letter, then as a digit; other single characters, such as "-"
// or "/", fall through to the spellings in `kNamedKeys`.
std::optional<Key> key_of(std::string_view part) {
  if (part.size() == 1) {
    for (std::size_t i = 0; i < kLetters.size(); ++i) {
      if (same_text(part, kLetters.substr(i, 1))) return offset(Key::a, i);
    }
    if (const auto digit = kDigits.find(part[0]); digit != std::string_view::npos) return offset(Key::digit0, digit);
  }
  for (std::size_t i = 0; i < kFunctionKeys.size(); ++i) {
    if (same_text(part, kFunctionKeys[i])) return offset(Key::f1, i);
  }
  for (const auto& named : kNamedKeys) {
    if (same_text(part, named.name)) return named.key;
    for (const auto other : named.others) {
      if (!other.empty() && same_text(part, other)) return named.key;
    }
  }
  return std::nullopt;
}

}  // namespace

// The inverse of `key_of`, giving the canonical name only. The views point into static tables, so
// they stay valid; a key found in no table gives "Unknown", which does not parse back.
std::string_view key_name(Key key) {
  const auto index = static_cast<std::size_t>(key);
  if (key >= Key::a && key <= Key::z) return kLetters.substr(index - static_cast<std::size_t>(Key::a), 1);
  if (key >= Key::digit0 && key <= Key::digit9) return kDigits.substr(index - static_cast<std::size_t>(Key::digit0), 1);
  if (key >= Key::f1 && key <= Key::f24) return kFunctionKeys[index - static_cast<std::size_t>(Key::f1)];
  for (const auto& named : kNamedKeys) {
    if (named.key == key) return named.name;
  }
  return "Unknown";
}

// Splits at each "+" and sorts the parts by what they name, not by where they stand. For "ctrl +
// shift+K" the parts are "ctrl", "shift" and "K": two bits are set and the key is K. "K+Ctrl" is
// accepted too, and a repeated modifier just sets its bit again.
Result<Shortcut> parse_shortcut(std::string_view accelerator) {
  if (trimmed(accelerator).empty()) return std::unexpected(std::string("the accelerator is empty"));
  Shortcut shortcut;
  std::optional<std::string_view> key_part;
  std::size_t start = 0;
  for (;;) {
    const auto plus = accelerator.find('+', start);
    const bool last = plus == std::string_view::npos;
    const std::string_view part = trimmed(accelerator.substr(start, last ? std::string_view::npos : plus - start));
    // Catches a leading, doubled or trailing "+". In "Ctrl+" the second part starts at the end of
    // the text, where `substr` still gives an empty view.
    if (part.empty()) return std::unexpected(fmt::format("empty part in accelerator \"{}\"", accelerator));
    if (const auto bit = modifier_of(part)) {
      shortcut.modifiers |= *bit;
    } else if (const auto key = key_of(part)) {
      if (key_part) {
        return std::unexpected(fmt::format("accelerator \"{}\" has two keys: {} and {}", accelerator, *key_part, part));
      }
      // Kept as written for the two-keys message, and as the sign that a key was seen at all,
      // which `shortcut.key` alone cannot tell.
      key_part = part;
      shortcut.key = *key;
    } else {
      // What stands last is meant as the key; anything before it as a modifier.
      return std::unexpected(fmt::format("unknown {} \"{}\"", last ? "key" : "modifier", part));
    }
    if (last) break;
    start = plus + 1;
  }
  // Reached by modifiers alone, such as "Ctrl+Shift".
  if (!key_part) return std::unexpected(fmt::format("accelerator \"{}\" has no key", accelerator));
  return shortcut;
}

// Modifiers come out in a fixed order whatever the input order, so equal shortcuts give equal
// text: "cmd+shift+esc" is printed as "Shift+Super+Escape".
std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  if ((shortcut.modifiers & kModControl) != 0) text += "Ctrl+";
  if ((shortcut.modifiers & kModAlt) != 0) text += "Alt+";
  if ((shortcut.modifiers & kModShift) != 0) text += "Shift+";
  if ((shortcut.modifiers & kModSuper) != 0) text += "Super+";
  text += key_name(shortcut.key);
  return text;
}

}  // namespace melvra::fw

namespace melvra::fw::plugins {

namespace {

// Hosts are used on the main thread only; invokes normally arrive there.
void on_main(const AppHandle& app, const Resolver& resolver, std::function<void()> job) {
  // On the main thread the job runs before this returns; otherwise it is queued. The job must
  // settle the resolver itself, since only a refused post is answered here.
  if (app.on_main_thread()) {
    job();
    return;
  }
  if (!app.post(std::move(job))) resolver.reject(std::string(kLoopNotRunning));
}

void is_registered(const AppHandle& app, Invoke& invoke) {
  auto text = core::args::required<std::string>(invoke.args_or_empty(), "shortcut", "is_registered");
  if (!text) return invoke.resolver.reject(text.error());
  auto shortcut = parse_shortcut(*text);
  if (!shortcut) return invoke.resolver.reject(shortcut.error());
  // The job may run after this function has returned, so it holds copies and not references to
  // `app` or `invoke`.
  on_main(app, invoke.resolver, [app, resolver = invoke.resolver, shortcut = *shortcut] {
    const auto host = app.state<ShortcutHost>();
    // Without a host the answer is false, not an error.
    resolver.resolve(host != nullptr && host->is_registered(shortcut));
  });
}

// All or none: a shortcut that cannot be claimed releases the ones this call
// claimed before it.
void register_shortcuts(const AppHandle& app, Invoke& invoke) {
  auto texts = core::args::required<std::vector<std::string>>(invoke.args_or_empty(), "shortcuts", "register");
  if (!texts) return invoke.resolver.reject(texts.error());
  std::vector<Shortcut> shortcuts;
  for (const auto& text : *texts) {
    auto shortcut = parse_shortcut(text);
    // All texts are parsed before the host is touched, so a bad accelerator needs no rollback.
    if (!shortcut) return invoke.resolver.reject(shortcut.error());
    // Different spellings can name one shortcut, such as "Ctrl+A" and "control+a"; it is claimed
    // once, so the call cannot collide with itself.
    if (std::ranges::find(shortcuts, *shortcut) == shortcuts.end()) shortcuts.push_back(*shortcut);
  }
  on_main(app, invoke.resolver, [app, resolver = invoke.resolver, shortcuts = std::move(shortcuts)] {
    const auto host = app.state<ShortcutHost>();
    if (!host) return resolver.reject(std::string(kNoShortcutHostText));
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
      if (auto done = host->register_shortcut(shortcuts[i]); !done) {
        // If the third claim fails (i = 2), the claims at 0 and 1 are released. A failed release
        // is ignored so that the page gets the error that caused the rollback.
        for (std::size_t j = 0; j < i; ++j) (void)host->unregister_shortcut(shortcuts[j]);
        return resolver.reject(done.error());
      }
    }
    resolver.resolve(nullptr);
  });
}

void unregister_all(const AppHandle& app, Invoke& invoke) {
  on_main(app, invoke.resolver, [app, resolver = invoke.resolver] {
    const auto host = app.state<ShortcutHost>();
    if (!host) return resolver.resolve(nullptr);  // nothing can be registered
    auto done = host->unregister_all();
    if (!done) return resolver.reject(done.error());
    resolver.resolve(nullptr);
  });
}

}  // namespace

// The handler sits in one shared object, owned jointly by the plugin's state, the set-up function
// and the listener, so it outlives whichever goes first.
Plugin global_shortcut(ShortcutHandler handler) {
  Plugin plugin{.name = "global-shortcut"};
  auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
  plugin.state_type = std::type_index(typeid(ShortcutHandler));
  plugin.state = shared;
  plugin.setup = [shared](const AppHandle& app) -> Result<> {
    const auto host = app.state<ShortcutHost>();
    // Set-up still succeeds without a host or with an empty handler; no listener is hooked, as
    // calling an empty `std::function` would throw.
    if (!host || !*shared) return {};
    // The host lives in the app's state: a strong handle here would keep the
    // app alive for as long as the host.
    std::weak_ptr<AppCore> weak = app.core().weak_from_this();
    host->set_listener([weak, shared](const Shortcut& shortcut, ShortcutState state) {
      // An event that arrives once the app is gone is dropped. Otherwise the locked pointer keeps
      // the app alive while the event is handled.
      auto core = weak.lock();
      if (!core) return;
      const AppHandle owner(std::move(core));
      const ShortcutEvent event{shortcut, state};
      if (owner.on_main_thread()) {
        (*shared)(owner, event);
        return;
      }
      // Captures by value: `event` is a local, and `owner` keeps the app alive until the queued
      // job has run.
      owner.post([owner, shared, event] { (*shared)(owner, event); });
    });
    return {};
  };
  plugin.commands.emplace("is_registered", is_registered);
  plugin.commands.emplace("register", register_shortcuts);
  plugin.commands.emplace("unregister_all", unregister_all);
  return plugin;
}

}  // namespace melvra::fw::plugins
