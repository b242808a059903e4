// Global shortcuts as X11 key grabs. No X11 or GLib type appears here.
//
// The host opens an X connection of its own to the default display ($DISPLAY)
// rather than sharing GDK's: its grabs, the errors they raise and the key
// events they bring stay apart from GDK's request stream and its XInput2
// event translation. A GLib source on the default main context (the one the
// GTK back end runs) watches the connection, so presses and releases reach
// the listener on the main thread.
//
// A shortcut is grabbed on the root window for its key code with its
// modifier mask, and again with Caps Lock and Num Lock on, so that those
// locks never stop it. The connection asks for detectable auto-repeat:
// holding a combination gives repeated presses and one release.
#pragma once

#include <memory>

#include "framework/api/shortcuts.h"

namespace melvra::fw::gtk {

class X11ShortcutHost final : public ShortcutHost {
 public:
  // Main thread. Fails when the display cannot be opened.
  static Result<std::shared_ptr<X11ShortcutHost>> create();
  ~X11ShortcutHost() override;  // releases every grab; main thread
  X11ShortcutHost(const X11ShortcutHost&) = delete;
  X11ShortcutHost& operator=(const X11ShortcutHost&) = delete;

  // Main thread. Registering fails when another program holds a grab of the
  // combination (the X server answers BadAccess) or when the keyboard has no
  // key for it.
  Result<> register_shortcut(const Shortcut& shortcut) override;
  Result<> unregister_shortcut(const Shortcut& shortcut) override;
  Result<> unregister_all() override;
  bool is_registered(const Shortcut& shortcut) const override;
  void set_listener(ShortcutListener listener) override;

  // Named here so that the GLib source glue in the implementation file can
  // reach it; defined there only.
  struct Impl;

 private:
  explicit X11ShortcutHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace melvra::fw::gtk
