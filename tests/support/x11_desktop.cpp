/*
 * Lets tests look at and act on windows through the X server, and host tray icons. XDesktop finds
 * a program's window by process and title; the caller then passes that window id to the other
 * methods to read its state, place, pixels and icons or to ask it to close. SystemTray claims the
 * tray selection, announces itself and docks icons on a thread of its own. Each class opens its
 * own connection. XDesktop needs a display that opened, while SystemTray records a failure in
 * error_ and starts no thread.
 */
#include "support/x11_desktop.h"

#include <poll.h>

#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace melvra::test {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

// The 32-bit items of a window property (Xlib hands them out as longs).
std::vector<unsigned long> property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // A missing property still counts as Success but has format 0, and one of another type yields no
  // items, so both give an empty vector. The limit counts 32-bit units: 1 << 24 of them are 64
  // MiB.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1L << 24, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string utf8_property(Display* display, Window window, const char* name) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The limit of 1024 units is 4096 bytes; longer text is cut there.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Windows may go away between the query and the look at them.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDesktop::XDesktop() : display_(XOpenDisplay(nullptr)) {
  // The handler applies to the whole process, not to this connection. Xlib's default one would end
  // the test when a window vanishes; with this one the failed call just returns its failure value.
  if (display_ != nullptr) XSetErrorHandler(ignore_errors);
}

XDesktop::~XDesktop() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

std::optional<unsigned long> XDesktop::wait_for_window(pid_t pid, std::string_view title,
                                                       std::chrono::milliseconds limit) {
  Display* display = as_display(display_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The list is checked before the deadline, so even a limit of zero gets one look. It comes from
  // the window manager, so without one that keeps _NET_CLIENT_LIST nothing is found.
  do {
    for (const unsigned long window : property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto owner = property(display, window, "_NET_WM_PID", XA_CARDINAL);
      // A window without _NET_WM_PID gives an empty owner and is passed over. The title must match
      // exactly.
      if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid && utf8_property(display, window, "_NET_WM_NAME") == title) {
        return window;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Sends the message a window manager sends for its close button. The program decides what to do
// with it, so the window may still exist on return.
void XDesktop::request_close(unsigned long window) {
  Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

long XDesktop::wm_state(unsigned long window) {
  Display* display = as_display(display_);
  // The property's type is the atom of its own name. Its first item is the state; a window without
  // the property counts as withdrawn.
  const Atom type = XInternAtom(display, "WM_STATE", False);
  const auto state = property(display, window, "WM_STATE", type);
  return state.empty() ? kWithdrawn : static_cast<long>(state[0]);
}

bool XDesktop::viewable(unsigned long window) {
  XWindowAttributes attributes{};
  // IsViewable means that the window and all its ancestors are mapped; other windows may still
  // cover it.
  return XGetWindowAttributes(as_display(display_), window, &attributes) != 0 && attributes.map_state == IsViewable;
}

std::optional<XRect> XDesktop::rect_on_screen(unsigned long window) {
  Display* display = as_display(display_);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  // The position in attributes is relative to the parent, which may be a window manager's frame.
  // Translating the window's own origin gives root coordinates: a frame at (100, 50) without a
  // border, holding the window at (4, 24), yields (104, 74).
  if (XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) == 0) return std::nullopt;
  return XRect{x, y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height)};
}

std::vector<std::uint32_t> XDesktop::pixels(unsigned long window) {
  Display* display = as_display(display_);
  XWindowAttributes attributes{};
  // XGetImage fails for a window that is not viewable, and also for one that reaches beyond the
  // screen; both end in an empty result.
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return {};
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<std::uint32_t> out;
  // Rows go from top to bottom, so pixel (x, y) lands at index y * width + x. The mask keeps the
  // low 24 bits.
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x)
      out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
  }
  XDestroyImage(image);
  return out;
}

std::vector<XDesktop::Icon> XDesktop::icons(unsigned long window) {
  const auto items = property(as_display(display_), window, "_NET_WM_ICON", XA_CARDINAL);
  std::vector<Icon> out;
  // The property is a run of icons, each a width, a height and then width * height pixels. A 2 by
  // 2 icon at index 0 takes 2 + 4 items, so the next one starts at 6.
  for (std::size_t at = 0; at + 2 <= items.size();) {
    Icon icon{static_cast<unsigned>(items[at]), static_cast<unsigned>(items[at + 1]), {}};
    // Widened before multiplying: 65536 * 65536 would wrap to 0 in 32 bits and pass the check
    // below.
    const std::size_t pixels = std::size_t{icon.width} * icon.height;
    at += 2;
    // An icon cut short ends the walk; the complete ones before it are kept.
    if (at + pixels > items.size()) break;
    for (std::size_t i = 0; i < pixels; ++i) icon.argb.push_back(static_cast<std::uint32_t>(items[at + i]));
    at += pixels;
    out.push_back(std::move(icon));
  }
  return out;
}

void XDesktop::click(int x, int y, unsigned button) {
  Display* display = as_display(display_);
  // The pointer moves first because button events go to wherever it is. Screen -1 means the one
  // the pointer is on.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

std::vector<XRect> XDesktop::popups(unsigned long except) {
  Display* display = as_display(display_);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<XRect> out;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (children[i] == except || XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    // Override-redirect windows bypass the window manager, as menus and tooltips do. They are
    // direct children of the root, so their positions are already screen coordinates.
    if (attributes.override_redirect == False || attributes.map_state != IsViewable) continue;
    // Sizes up to 16 in either direction are left out: 16 by 200 is dropped, 17 by 17 at (0, 0) is
    // kept.
    if (attributes.width <= 16 || attributes.height <= 16 || attributes.x < 0 || attributes.y < 0) continue;
    out.push_back({attributes.x, attributes.y, static_cast<unsigned>(attributes.width),
                   static_cast<unsigned>(attributes.height)});
  }
  if (children != nullptr) XFree(children);
  return out;
}

// ---------------------------------------------------------------- SystemTray

SystemTray::SystemTray() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    error_ = "cannot open the display";
    return;
  }
  display_ = display;
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(display);
  tray_ = XCreateSimpleWindow(display, root, 0, 0, 32, 32, 0, 0, 0xffffff);
  XSetWindowAttributes attributes{};
  // Set before mapping, so that the window manager does not frame or place the tray window.
  attributes.override_redirect = True;
  XChangeWindowAttributes(display, tray_, CWOverrideRedirect, &attributes);
  XMapWindow(display, tray_);
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(display, selection, tray_, CurrentTime);
  // XSetSelectionOwner returns no usable result, so ownership is read back from the server.
  if (XGetSelectionOwner(display, selection) != tray_) {
    error_ = "another system tray owns the screen";
    return;
  }
  // Icons waiting for a tray learn of this one from the root window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = root;
  event.xclient.message_type = XInternAtom(display, "MANAGER", False);
  event.xclient.format = 32;
  // A MANAGER message carries the time, the selection and its new owner, in this order.
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = static_cast<long>(selection);
  event.xclient.data.l[2] = static_cast<long>(tray_);
  XSendEvent(display, root, False, StructureNotifyMask, &event);
  XSync(display, False);
  // Started last: until the destructor joins it, run() is the sole user of this connection.
  thread_ = std::thread([this] { run(); });
}

SystemTray::~SystemTray() {
  // run() checks the flag between waits of at most 20 ms, so the join is short. After a failed
  // constructor there is no thread to join, but the display may still need closing.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_ == nullptr) return;
  // Docked icons go back to the root window (the save set), as when a
  // panel ends.
  XDestroyWindow(as_display(display_), tray_);
  XCloseDisplay(as_display(display_));
}

std::optional<unsigned long> SystemTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

int SystemTray::docked() const {
  std::lock_guard lock(mutex_);
  return docked_;
}

void SystemTray::run() {
  Display* display = as_display(display_);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(display, "_XEMBED", False);
  constexpr long kRequestDock = 0;
  constexpr long kEmbeddedNotify = 0;
  while (!stop_) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      // A tray request has its opcode in l[1] and, for docking, the icon's window in l[2]. Other
      // events are read and dropped so that the queue drains.
      if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != kRequestDock) {
        continue;
      }
      const auto icon = static_cast<Window>(event.xclient.data.l[2]);
      XAddToSaveSet(display, icon);
      XReparentWindow(display, icon, tray_, 0, 0);
      XResizeWindow(display, icon, 32, 32);
      XMapWindow(display, icon);
      // Tells the icon that it is embedded and in which window. The zeroed event leaves the
      // protocol version in l[4] at 0.
      XEvent notify{};
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = xembed;
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = kEmbeddedNotify;
      notify.xclient.data.l[3] = static_cast<long>(tray_);
      XSendEvent(display, icon, False, NoEventMask, &notify);
      XSync(display, False);
      // Both values change under one lock, after XSync. A test that sees the new count therefore
      // knows that the server has handled the docking requests.
      std::lock_guard lock(mutex_);
      icon_ = icon;
      ++docked_;
    }
    // XPending has just returned 0, so no event waits in Xlib's own queue, where poll could not
    // see it. The timeout is there for stop_, which does not wake the poll.
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    ::poll(&ready, 1, 20);
  }
}

}  // namespace melvra::test
