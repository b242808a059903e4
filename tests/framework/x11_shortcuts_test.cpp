// Global shortcuts as real X11 key grabs, on an X server of the test's own:
// XTest types the keys, a second client plays another program that holds a
// combination, and the host's events come through the default GLib context
// as the GTK back end runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "framework/api/shortcuts.h"
#include "framework/gtk/x11_shortcuts.h"
#include "framework/private_display.h"
#include "support/eventually.h"

// Xlib's macros (None, True, Status ...) clash with names above: last.
#include <glib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace melvra::fw::gtk {
namespace {

using ::testing::ElementsAre;
using Heard = std::pair<std::string, ShortcutState>;

constexpr auto kPressed = ShortcutState::pressed;
constexpr auto kReleased = ShortcutState::released;

Shortcut shortcut(std::string_view accelerator) {
  auto parsed = parse_shortcut(accelerator);
  EXPECT_TRUE(parsed) << accelerator;
  return parsed.value_or(Shortcut{});
}

// Errors of the test's own clients, which Xlib's default handler would turn
// into an exit.
int g_last_error = Success;
int record_error(Display*, XErrorEvent* error) {
  g_last_error = error->error_code;
  return 0;
}

// A client of the test: the keyboard (through XTest) or another program.
class Client {
 public:
  Client() : display_(XOpenDisplay(nullptr)) {}
  ~Client() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool open() const { return display_ != nullptr; }
  KeyCode code(KeySym sym) const { return XKeysymToKeycode(display_, sym); }

  // Presses each key in turn; `release` lets them go in the order given.
  void press(std::initializer_list<KeySym> keys) { send(keys, True); }
  void release(std::initializer_list<KeySym> keys) { send(keys, False); }
  void tap(std::initializer_list<KeySym> modifiers, KeySym key) {
    press(modifiers);
    press({key});
    release({key});
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) release({*it});
  }

  // The X error code of a grab of `key` with `mask` by this client, or Success.
  int grab(KeySym key, unsigned mask) {
    g_last_error = Success;
    XGrabKey(display_, code(key), mask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    return g_last_error;
  }
  void ungrab(KeySym key, unsigned mask) {
    XUngrabKey(display_, code(key), mask, DefaultRootWindow(display_));
    XSync(display_, False);
  }

 private:
  void send(std::initializer_list<KeySym> keys, Bool down) {
    for (const KeySym key : keys) XTestFakeKeyEvent(display_, code(key), down, 0);
    XSync(display_, False);
  }
  Display* display_;
};

class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(display_.error(), "");
    XSetErrorHandler(record_error);
    keyboard_ = std::make_unique<Client>();
    other_ = std::make_unique<Client>();
    ASSERT_TRUE(keyboard_->open() && other_->open());
    auto created = X11ShortcutHost::create();
    ASSERT_TRUE(created) << created.error();
    host_ = std::move(*created);
    host_->set_listener([this](const Shortcut& shortcut, ShortcutState state) {
      heard_.emplace_back(shortcut_text(shortcut), state);
    });
  }
  void TearDown() override {
    host_.reset();
    other_.reset();
    keyboard_.reset();
  }

  // Runs the default main context until `count` events were heard in all
  // (ten seconds at most, a guard against a hang, not a measure).
  const std::vector<Heard>& heard(std::size_t count) {
    (void)test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
      }
      return heard_.size() >= count;
    });
    return heard_;
  }

  test::PrivateDisplay display_;
  std::unique_ptr<Client> keyboard_;
  std::unique_ptr<Client> other_;
  std::shared_ptr<X11ShortcutHost> host_;
  std::vector<Heard> heard_;
};

TEST_F(X11Shortcuts, PressAndReleaseArriveWithLocksOnAndModifiersLetGoFirst) {
  ASSERT_TRUE(host_->register_shortcut(shortcut("Ctrl+Alt+K")));
  ASSERT_TRUE(host_->register_shortcut(shortcut("Ctrl+Shift+K")));
  EXPECT_TRUE(host_->is_registered(shortcut("control+alt+k")));

  keyboard_->tap({XK_Control_L, XK_Alt_L}, XK_k);
  EXPECT_THAT(heard(2), ElementsAre(Heard{"Ctrl+Alt+K", kPressed}, Heard{"Ctrl+Alt+K", kReleased}));

  // The same key under other modifiers is the other shortcut.
  keyboard_->tap({XK_Shift_L, XK_Control_L}, XK_k);
  EXPECT_THAT(heard(4), ElementsAre(Heard{"Ctrl+Alt+K", kPressed}, Heard{"Ctrl+Alt+K", kReleased},
                                    Heard{"Ctrl+Shift+K", kPressed}, Heard{"Ctrl+Shift+K", kReleased}));
  heard_.clear();

  // Num Lock and Caps Lock on.
  keyboard_->tap({}, XK_Num_Lock);
  keyboard_->tap({}, XK_Caps_Lock);
  keyboard_->tap({XK_Control_L, XK_Alt_L}, XK_k);
  EXPECT_THAT(heard(2), ElementsAre(Heard{"Ctrl+Alt+K", kPressed}, Heard{"Ctrl+Alt+K", kReleased}));
  heard_.clear();

  // The modifiers go up before the key: the release still comes.
  keyboard_->press({XK_Control_L, XK_Alt_L, XK_k});
  keyboard_->release({XK_Control_L, XK_Alt_L, XK_k});
  EXPECT_THAT(heard(2), ElementsAre(Heard{"Ctrl+Alt+K", kPressed}, Heard{"Ctrl+Alt+K", kReleased}));
}

TEST_F(X11Shortcuts, ACombinationAnotherProgramHoldsCannotBeRegistered) {
  ASSERT_EQ(other_->grab(XK_j, ControlMask | Mod1Mask), Success);
  EXPECT_EQ(host_->register_shortcut(shortcut("Ctrl+Alt+J")),
            std::unexpected(std::string("Ctrl+Alt+J is already taken by another program")));
  EXPECT_FALSE(host_->is_registered(shortcut("Ctrl+Alt+J")));

  // Held only with Num Lock on: the plain variant the host did get is let go.
  ASSERT_EQ(other_->grab(XK_m, ControlMask | Mod1Mask | Mod2Mask), Success);
  EXPECT_FALSE(host_->register_shortcut(shortcut("Ctrl+Alt+M")));
  EXPECT_EQ(other_->grab(XK_m, ControlMask | Mod1Mask), Success);

  // Once the other program lets go, the combination is the host's.
  other_->ungrab(XK_j, ControlMask | Mod1Mask);
  ASSERT_TRUE(host_->register_shortcut(shortcut("Ctrl+Alt+J")));
  keyboard_->tap({XK_Control_L, XK_Alt_L}, XK_j);
  EXPECT_THAT(heard(2), ElementsAre(Heard{"Ctrl+Alt+J", kPressed}, Heard{"Ctrl+Alt+J", kReleased}));
}

TEST_F(X11Shortcuts, UnregisteringLetsGoOfTheGrabs) {
  ASSERT_TRUE(host_->register_shortcut(shortcut("Ctrl+Alt+K")));
  EXPECT_EQ(host_->register_shortcut(shortcut("Ctrl+Alt+K")),
            std::unexpected(std::string("Ctrl+Alt+K is already registered")));
  ASSERT_TRUE(host_->register_shortcut(shortcut("Super+F5")));
  ASSERT_TRUE(host_->register_shortcut(shortcut("Shift+Up")));

  ASSERT_TRUE(host_->unregister_shortcut(shortcut("Ctrl+Alt+K")));
  EXPECT_EQ(host_->unregister_shortcut(shortcut("Ctrl+Alt+K")),
            std::unexpected(std::string("Ctrl+Alt+K is not registered")));
  EXPECT_EQ(other_->grab(XK_k, ControlMask | Mod1Mask), Success);
  EXPECT_EQ(other_->grab(XK_k, ControlMask | Mod1Mask | LockMask), Success);

  ASSERT_TRUE(host_->unregister_all());
  EXPECT_FALSE(host_->is_registered(shortcut("Super+F5")));
  EXPECT_EQ(other_->grab(XK_Up, ShiftMask), Success);

  // What was let go is heard no more; a later registration is.
  ASSERT_TRUE(host_->register_shortcut(shortcut("Ctrl+Alt+L")));
  keyboard_->tap({XK_Super_L}, XK_F5);
  keyboard_->tap({XK_Control_L, XK_Alt_L}, XK_l);
  EXPECT_THAT(heard(2), ElementsAre(Heard{"Ctrl+Alt+L", kPressed}, Heard{"Ctrl+Alt+L", kReleased}));
}

}  // namespace
}  // namespace melvra::fw::gtk
