/*
 * Grabs key combinations on the X root window and reports their presses and releases to one
 * listener. Registering turns a shortcut into a key code and modifier mask, grabs it under a
 * temporary error handler and records it once the server has accepted it. Key events then come in
 * through a GLib source, which drains the connection into Impl::handle, where they are matched
 * against the recorded grabs. The grab list, the held keys and the process-wide error trap have no
 * locks, so all of this must stay on the main thread.
 */
#include "framework/gtk/x11_shortcuts.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

// Xlib last: its macros (None, Status, Success ...) clash with names above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace melvra::fw::gtk {

namespace {

// The range cases rely on Key listing its letters, digits and function keys in the same unbroken
// order as the X keysyms: Key::c is 2 past Key::a, so it gives XK_a + 2, which is XK_c. Reordering
// those enumerators would grab the wrong keys.
KeySym keysym_of(Key key) {
  const auto index = [key](Key first) { return static_cast<KeySym>(key) - static_cast<KeySym>(first); };
  if (key >= Key::a && key <= Key::z) return XK_a + index(Key::a);
  if (key >= Key::digit0 && key <= Key::digit9) return XK_0 + index(Key::digit0);
  if (key >= Key::f1 && key <= Key::f24) return XK_F1 + index(Key::f1);
  switch (key) {
    case Key::space: return XK_space;
    case Key::enter: return XK_Return;
    case Key::tab: return XK_Tab;
    case Key::escape: return XK_Escape;
    case Key::backspace: return XK_BackSpace;
    case Key::delete_: return XK_Delete;
    case Key::insert: return XK_Insert;
    case Key::home: return XK_Home;
    case Key::end: return XK_End;
    case Key::page_up: return XK_Page_Up;
    case Key::page_down: return XK_Page_Down;
    case Key::up: return XK_Up;
    case Key::down: return XK_Down;
    case Key::left: return XK_Left;
    case Key::right: return XK_Right;
    case Key::plus: return XK_plus;
    case Key::minus: return XK_minus;
    case Key::equal: return XK_equal;
    case Key::comma: return XK_comma;
    case Key::period: return XK_period;
    case Key::slash: return XK_slash;
    case Key::backslash: return XK_backslash;
    case Key::semicolon: return XK_semicolon;
    case Key::quote: return XK_apostrophe;
    case Key::backquote: return XK_grave;
    case Key::bracket_left: return XK_bracketleft;
    case Key::bracket_right: return XK_bracketright;
    case Key::print_screen: return XK_Print;
    case Key::media_play_pause: return XF86XK_AudioPlay;
    case Key::media_next_track: return XF86XK_AudioNext;
    case Key::media_prev_track: return XF86XK_AudioPrev;
    case Key::media_stop: return XF86XK_AudioStop;
    case Key::volume_up: return XF86XK_AudioRaiseVolume;
    case Key::volume_down: return XF86XK_AudioLowerVolume;
    case Key::volume_mute: return XF86XK_AudioMute;
    // register_shortcut turns NoSymbol into its "no key" error.
    default: return NoSymbol;
  }
}

// The errors of one connection while a few of its requests are checked.
// Xlib's error handler is one for the whole process (GDK has its own in
// place): it is swapped in only around the check, on the main thread, and
// hands errors of other connections on to the handler it replaced.
struct ErrorTrap {
  Display* display = nullptr;
  int first_error = Success;
  XErrorHandler previous = nullptr;
};
// Points at a local of the running checked() call and is null outside one.
ErrorTrap* g_trap = nullptr;

// Records an error of the trapped connection and returns, where Xlib's default handler would end
// the process. Only the first code is kept, since later errors often follow from it.
int on_x_error(Display* display, XErrorEvent* error) {
  if (g_trap != nullptr && display == g_trap->display) {
    if (g_trap->first_error == Success) g_trap->first_error = error->error_code;
    return 0;
  }
  return g_trap != nullptr && g_trap->previous != nullptr ? g_trap->previous(display, error) : 0;
}

// Sends what `requests` queues and waits for the server's verdict: the first
// error it raised, or Success.
template <typename F>
int checked(Display* display, F requests) {
  ErrorTrap trap{display, Success, nullptr};
  // Kept so that a check started inside another gives the outer trap back when it ends.
  ErrorTrap* const outer = g_trap;
  trap.previous = XSetErrorHandler(on_x_error);
  g_trap = &trap;
  // Key grabs have no reply, so their errors arrive some time later. This first round trip brings
  // in the errors of older requests, and the second one, after `requests`, those of the check
  // itself. The False argument keeps queued events instead of discarding them.
  XSync(display, False);
  trap.first_error = Success;  // errors of earlier requests are not this check's
  requests();
  XSync(display, False);
  g_trap = outer;
  XSetErrorHandler(trap.previous);
  return trap.first_error;
}

// The modifier bit that carries `sym` in the server's modifier map; 0 when
// no modifier does.
unsigned modifier_mask(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  // Unused slots of the modifier map hold 0, so searching for code 0 would match an empty slot and
  // report a modifier that does not carry the symbol.
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      // The map is 8 rows of max_keypermod key codes, in the order Shift, Lock, Control, Mod1 to
      // Mod5. With 4 codes per row, index 13 is in row 3, which gives 1 << 3 = 8, the value of
      // Mod1Mask.
      if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
        mask = 1U << static_cast<unsigned>(modifier);
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

std::string error_text(Display* display, int code) {
  std::array<char, 256> text{};
  XGetErrorText(display, code, text.data(), static_cast<int>(text.size()));
  return text.data();
}

}  // namespace

struct X11ShortcutHost::Impl {
  struct Grab {
    Shortcut shortcut;
    KeyCode code = 0;
    // Holds no lock bits: those are added while grabbing and stripped from events before the
    // comparison.
    unsigned mask = 0;
  };

  Display* display = nullptr;
  ::Window root = 0;
  // These three are the customary places, kept when create() finds no modifier for the symbol.
  unsigned alt_mask = Mod1Mask;
  unsigned super_mask = Mod4Mask;
  unsigned num_lock_mask = Mod2Mask;
  std::vector<Grab> grabs;
  std::map<KeyCode, Shortcut> held;  // key code pressed -> the shortcut it started
  ShortcutListener listener;
  GSource* source = nullptr;

  ~Impl() {
    // The source goes first because it points back at this object and watches the connection's
    // socket. Destroying it detaches it from the main context; the unref drops the reference held
    // since g_source_new.
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (display != nullptr) {
      (void)checked(display, [this] {
        for (const auto& grab : grabs) ungrab(grab);
      });
      XCloseDisplay(display);
    }
  }

  // Every grab is made again with Caps Lock and Num Lock on.
  std::array<unsigned, 4> lock_variants() const {
    // X matches a grab's modifiers exactly, so each lock state needs a grab of its own.
    // Control+Alt is 4 | 8 = 12 and, with the default masks, is grabbed as 12, 14, 28 and 30.
    return {0U, static_cast<unsigned>(LockMask), num_lock_mask, LockMask | num_lock_mask};
  }
  // Leaves out the locks and the mouse buttons, which also appear in an event's state. A press
  // with Num Lock on arrives as 28 and is reduced to 12, the mask stored in the grab.
  unsigned significant_mask() const { return ShiftMask | ControlMask | alt_mask | super_mask; }

  unsigned mask_of(const Shortcut& shortcut) const {
    unsigned mask = 0;
    if ((shortcut.modifiers & kModControl) != 0) mask |= ControlMask;
    if ((shortcut.modifiers & kModAlt) != 0) mask |= alt_mask;
    if ((shortcut.modifiers & kModShift) != 0) mask |= ShiftMask;
    if ((shortcut.modifiers & kModSuper) != 0) mask |= super_mask;
    return mask;
  }

  void grab(const Grab& grab) const {
    for (const unsigned variant : lock_variants()) {
      // The async modes let keyboard and pointer events flow on while the key is down; a
      // synchronous grab would freeze them until released by a further request. Call this inside
      // checked(), so that a refusal reaches the trap.
      XGrabKey(display, grab.code, grab.mask | variant, root, False, GrabModeAsync, GrabModeAsync);
    }
  }
  void ungrab(const Grab& grab) const {
    for (const unsigned variant : lock_variants()) XUngrabKey(display, grab.code, grab.mask | variant, root);
  }

  std::vector<Grab>::iterator find(const Shortcut& shortcut) {
    return std::ranges::find_if(grabs, [&](const Grab& grab) { return grab.shortcut == shortcut; });
  }

  // After this the release of a key still held down finds no entry and is not reported.
  void forget_held(const Shortcut& shortcut) {
    std::erase_if(held, [&](const auto& entry) { return entry.second == shortcut; });
  }

  // Updates the held keys first and calls the listener last, with a copy of the shortcut. The
  // listener may therefore register or unregister shortcuts, as no loop over `grabs` or iterator
  // into `held` is in use by then.
  void handle(const XEvent& event) {
    std::optional<std::pair<Shortcut, ShortcutState>> heard;
    if (event.type == KeyPress) {
      const auto code = static_cast<KeyCode>(event.xkey.keycode);
      const unsigned state = event.xkey.state & significant_mask();
      for (const auto& grab : grabs) {
        if (grab.code != code || grab.mask != state) continue;
        // Auto-repeat sends further presses, which write the same entry again and are reported as
        // pressed each time.
        held[code] = grab.shortcut;
        heard.emplace(grab.shortcut, ShortcutState::pressed);
        break;
      }
    } else if (event.type == KeyRelease) {
      // By key code alone: the modifiers may have been let go first.
      const auto code = static_cast<KeyCode>(event.xkey.keycode);
      if (const auto found = held.find(code); found != held.end()) {
        heard.emplace(found->second, ShortcutState::released);
        held.erase(found);
      }
    } else if (event.type == MappingNotify) {
      // Copied because the event is const and Xlib's call takes a non-const pointer. The refresh
      // updates the keymap Xlib caches for its keysym lookups.
      XMappingEvent mapping = event.xmapping;
      XRefreshKeyboardMapping(&mapping);
    }
    if (!heard) return;
    const ShortcutListener hear = listener;  // the listener may replace itself
    if (hear) hear(heard->first, heard->second);
  }

  void drain() {
    // XNextEvent blocks on an empty queue, so XPending is asked before each read. It also flushes
    // pending output and reads what the socket has.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
  }
};

namespace {

// A GLib source for the connection: ready when the socket has input or Xlib
// has already queued events (a reply read by XSync may bring some along).
struct XSource {
  // Must stay the first member: GLib allocates the whole struct but hands out a GSource pointer,
  // which the functions below cast back.
  GSource base;
  // Not owned. It stays valid because Impl destroys the source in its own destructor.
  X11ShortcutHost::Impl* impl;
  gpointer fd_tag;
};

gboolean source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  // Events already in Xlib's queue no longer show on the socket, so polling could sleep while they
  // wait. Returning TRUE makes GLib dispatch without waiting; otherwise the -1 above lets it sleep
  // without a time limit.
  return XQLength(reinterpret_cast<XSource*>(source)->impl->display) > 0 ? TRUE : FALSE;
}

gboolean source_check(GSource* source) {
  auto* own = reinterpret_cast<XSource*>(source);
  if (XQLength(own->impl->display) > 0) return TRUE;
  return (g_source_query_unix_fd(source, own->fd_tag) & G_IO_IN) != 0 ? TRUE : FALSE;
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<XSource*>(source)->impl->drain();
  // Keeps the source attached; G_SOURCE_REMOVE would end shortcut delivery after the first batch.
  return G_SOURCE_CONTINUE;
}

GSourceFuncs x_source_funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

}  // namespace

Result<std::shared_ptr<X11ShortcutHost>> X11ShortcutHost::create() {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (impl->display == nullptr) {
    // Read for the message alone, as XOpenDisplay(nullptr) looks up DISPLAY itself.
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open the X display \"{}\"", name != nullptr ? name : ""));
  }
  Display* display = impl->display;
  impl->root = DefaultRootWindow(display);
  Bool detectable = False;
  // By default X sends a release and a press for each repeat of a held key, which the listener
  // would hear as the key being let go again and again.
  XkbSetDetectableAutoRepeat(display, True, &detectable);
  // Alt, Super and Num Lock sit on whichever modifier the keymap gives them.
  if (const unsigned mask = modifier_mask(display, XK_Alt_L); mask != 0) impl->alt_mask = mask;
  if (const unsigned mask = modifier_mask(display, XK_Super_L); mask != 0) impl->super_mask = mask;
  if (const unsigned mask = modifier_mask(display, XK_Num_Lock); mask != 0) impl->num_lock_mask = mask;

  GSource* source = g_source_new(&x_source_funcs, sizeof(XSource));
  auto* own = reinterpret_cast<XSource*>(source);
  // Moving the unique_ptr into the host below does not move the Impl itself, so this raw pointer
  // stays correct.
  own->impl = impl.get();
  own->fd_tag = g_source_add_unix_fd(source, ConnectionNumber(display), G_IO_IN);
  g_source_set_name(source, "global shortcuts");
  // A null context means the default main context, so its thread is the one that runs drain() and
  // the listener.
  g_source_attach(source, nullptr);
  impl->source = source;
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<X11ShortcutHost>(new X11ShortcutHost(std::move(impl)));
}

X11ShortcutHost::X11ShortcutHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
X11ShortcutHost::~X11ShortcutHost() = default;

Result<> X11ShortcutHost::register_shortcut(const Shortcut& shortcut) {
  Impl& self = *impl_;
  const std::string text = shortcut_text(shortcut);
  if (self.find(shortcut) != self.grabs.end()) return std::unexpected(fmt::format("{} is already registered", text));
  const KeySym sym = keysym_of(shortcut.key);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(self.display, sym);
  if (code == 0) return std::unexpected(fmt::format("the keyboard has no key for {}", text));
  Impl::Grab grab{shortcut, code, self.mask_of(shortcut)};
  // A symbol that sits on the shifted level of its key ("+" above "=") is
  // typed with Shift, so it is grabbed with Shift.
  if (XkbKeycodeToKeysym(self.display, code, 0, 0) != sym && XkbKeycodeToKeysym(self.display, code, 0, 1) == sym) {
    grab.mask |= ShiftMask;
  }
  const int error = checked(self.display, [&] { self.grab(grab); });
  if (error != Success) {
    // Some lock variants may have been granted: none may linger.
    (void)checked(self.display, [&] { self.ungrab(grab); });
    // BadAccess is the server's answer when another client already holds the same key and
    // modifiers on this window.
    if (error == BadAccess) return std::unexpected(fmt::format("{} is already taken by another program", text));
    return std::unexpected(fmt::format("cannot grab {}: {}", text, error_text(self.display, error)));
  }
  // Added only after the server has accepted all four variants, so a failed registration leaves no
  // entry and may be tried again.
  self.grabs.push_back(grab);
  return {};
}

Result<> X11ShortcutHost::unregister_shortcut(const Shortcut& shortcut) {
  Impl& self = *impl_;
  const auto found = self.find(shortcut);
  if (found == self.grabs.end()) return std::unexpected(fmt::format("{} is not registered", shortcut_text(shortcut)));
  // Copied because the erase below invalidates `found`, while the key code and mask are still
  // needed for the ungrab.
  const Impl::Grab grab = *found;
  // The entry goes before the server is asked, so the shortcut counts as unregistered even if the
  // ungrab reports an error.
  self.grabs.erase(found);
  self.forget_held(shortcut);
  const int error = checked(self.display, [&] { self.ungrab(grab); });
  if (error != Success) {
    return std::unexpected(
        fmt::format("cannot release {}: {}", shortcut_text(shortcut), error_text(self.display, error)));
  }
  return {};
}

Result<> X11ShortcutHost::unregister_all() {
  Impl& self = *impl_;
  // Moved to a local list so that the host's own state is empty before the requests are sent,
  // whatever the server answers.
  const std::vector<Impl::Grab> grabs = std::move(self.grabs);
  self.grabs.clear();
  self.held.clear();
  // One check covers the whole list, which saves a pair of round trips per shortcut. An error is
  // that of the first request to fail, and the rest are still sent.
  const int error = checked(self.display, [&] {
    for (const auto& grab : grabs) self.ungrab(grab);
  });
  if (error != Success) {
    return std::unexpected(fmt::format("cannot release the shortcuts: {}", error_text(self.display, error)));
  }
  return {};
}

// Answers from the host's own list without asking the server, so a grab held by another program
// does not show here.
bool X11ShortcutHost::is_registered(const Shortcut& shortcut) const {
  const auto& grabs = impl_->grabs;
  return std::ranges::any_of(grabs, [&](const Impl::Grab& grab) { return grab.shortcut == shortcut; });
}

// Replaces the previous listener. With an empty one, key events are still read and held keys
// tracked, but nothing is called.
void X11ShortcutHost::set_listener(ShortcutListener listener) { impl_->listener = std::move(listener); }

}  // namespace melvra::fw::gtk
