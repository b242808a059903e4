// The desktop as a user meets it on the test's X display (DISPLAY): a
// program's windows as the window manager lists them, closing one from its
// title bar, its state and icons, pointer clicks, the windows that pop up
// (menus), and a system tray that takes icons as a panel's tray does.
//
//   test::SystemTray tray;                       // before the program starts
//   test::XDesktop desktop;
//   auto main = desktop.wait_for_window(program.pid(), "Melvra");
//   desktop.request_close(*main);
//   EXPECT_EQ(desktop.wm_state(*main), test::XDesktop::kIconic);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace melvra::test {

struct XRect {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

class XDesktop {
 public:
  // ICCCM window states; a withdrawn window may have no state at all.
  static constexpr long kWithdrawn = 0;
  static constexpr long kNormal = 1;
  static constexpr long kIconic = 3;

  XDesktop();
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  bool connected() const { return display_ != nullptr; }

  // The managed window of process `pid` with the title `title`, waited for.
  std::optional<unsigned long> wait_for_window(pid_t pid, std::string_view title,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What the close button of the window's title bar sends.
  void request_close(unsigned long window);
  // The window's WM_STATE, kWithdrawn when it has none.
  long wm_state(unsigned long window);
  // Whether the window is mapped and shown.
  bool viewable(unsigned long window);
  // Where the window lies on the screen, none when it is gone.
  std::optional<XRect> rect_on_screen(unsigned long window);
  // What the window shows, as 0xRRGGBB words row by row; empty when it is
  // gone or not shown.
  std::vector<std::uint32_t> pixels(unsigned long window);

  // Each image of the window's _NET_WM_ICON: its size and ARGB pixels.
  struct Icon {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint32_t> argb;
  };
  std::vector<Icon> icons(unsigned long window);

  // Presses and releases `button` at (x, y) on the screen.
  void click(int x, int y, unsigned button);
  // Shown windows that bypass the window manager and are larger than a
  // handful of pixels (menus, tooltips), other than `except`.
  std::vector<XRect> popups(unsigned long except = 0);

 private:
  void* display_ = nullptr;  // Display*
};

// The system tray of screen 0: owns its selection and docks each icon that
// asks, at the screen's top-left corner (32 x 32 pixels), embedding it as
// XEmbed says. Runs on a connection and thread of its own.
class SystemTray {
 public:
  SystemTray();
  ~SystemTray();
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // Empty when the tray is up, else why not.
  const std::string& error() const { return error_; }
  // The window of the icon docked last, and how many icons asked so far.
  std::optional<unsigned long> icon() const;
  int docked() const;
  // The window icons are docked in (for `XDesktop::popups`).
  unsigned long window() const { return tray_; }

 private:
  void run();

  void* display_ = nullptr;  // Display*
  unsigned long tray_ = 0;
  std::string error_;
  mutable std::mutex mutex_;
  std::optional<unsigned long> icon_;
  int docked_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace melvra::test
