// The program as a user meets it on a desktop: an X display of the test's own
// with a window manager, a session bus of its own, and a system tray or a
// tray service on the bus, or neither.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "framework/private_display.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/session_bus.h"
#include "support/temp_home.h"
#include "support/tray_service.h"
#include "support/x11_desktop.h"

namespace melvra::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::XDesktop;

constexpr std::string_view kTitle = "Melvra";

// A PNG file's pixels as the window system's ARGB words; empty when it
// cannot be read.
std::vector<std::uint32_t> argb_of(const std::string& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (pixbuf == nullptr) return {};
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::vector<std::uint32_t> out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      out.push_back(std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  }
  g_object_unref(rgba);
  return out;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(display_.error(), "");
    ASSERT_TRUE(desktop_.connected());
  }

  // The program in a fresh home, on this display and `bus`.
  std::unique_ptr<test::ChildProcess> start(const test::SessionBus& bus, const std::string& log_filter = "") {
    home_ = std::make_unique<test::TempHome>();
    fs::create_directories(home_->path() / "run");
    fs::permissions(home_->path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    return std::make_unique<test::ChildProcess>(MELVRA_BINARY, std::vector<std::string>{},
                                                std::map<std::string, std::optional<std::string>>{
                                                    {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                    {"NO_AT_BRIDGE", "1"},
                                                    {"MELVRA_LOG", log_filter},
                                                    {"MELVRA_LOG_STYLE", "never"}});
  }

  // The main window, once the set-up hook has shown it.
  std::optional<unsigned long> main_window(const test::ChildProcess& program) {
    const auto window = desktop_.wait_for_window(program.pid(), kTitle);
    if (window && !test::eventually([&] { return desktop_.wm_state(*window) == XDesktop::kNormal; }, 30s)) {
      return std::nullopt;
    }
    return window;
  }

  // Ends the program as the desktop's log-out does; its standard error.
  static std::string stop(test::ChildProcess& program) {
    program.send(SIGTERM);
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return program.stderr_text();
  }

  const test::PrivateDisplay display_{{.window_manager = true, .width = 1600, .height = 1000}};
  XDesktop desktop_;
  std::unique_ptr<test::TempHome> home_;
};

// Closed with "close to the tray" on, the main window hides only where a tray
// can bring it back; elsewhere it is minimised, and the log says why.
TEST_F(Desktop, ClosingTheMainWindowHidesItOnlyWhereATrayCanBringItBack) {
  struct Case {
    const char* name;
    bool system_tray;
    bool tray_service;
    bool hidden;
  };
  const Case cases[] = {
      {"no tray", false, false, false},
      {"a system tray", true, false, true},
      {"a tray service on the bus", false, true, true},
  };
  constexpr std::string_view kLogLine = "no tray to hide the window in: minimizing it instead";
  for (const auto& c : cases) {
    test::SessionBus bus;
    ASSERT_EQ(bus.error(), "") << c.name;
    std::optional<test::SystemTray> tray;
    if (c.system_tray) tray.emplace();
    if (tray) {
      ASSERT_EQ(tray->error(), "") << c.name;
    }
    std::optional<test::TrayService> service;
    if (c.tray_service) service.emplace(bus.address());
    if (service) {
      ASSERT_EQ(service->error(), "") << c.name;
    }

    auto program = start(bus, "melvra_lib::modules::window=info");
    const auto main = main_window(*program);
    ASSERT_TRUE(main) << c.name << ": the main window never came\n" << stop(*program);
    desktop_.request_close(*main);
    const long wanted = c.hidden ? XDesktop::kWithdrawn : XDesktop::kIconic;
    EXPECT_TRUE(test::eventually([&] { return desktop_.wm_state(*main) == wanted; }, 20s))
        << c.name << ": WM_STATE " << desktop_.wm_state(*main);
    EXPECT_FALSE(desktop_.viewable(*main)) << c.name;
    const std::string log = stop(*program);
    EXPECT_EQ(log.find(kLogLine) != std::string::npos, !c.hidden) << c.name << "\n" << log;
  }
}

// The tray's menu opens from its icon in the system tray with no warning of
// GTK's, and its first item brings the hidden main window back.
TEST_F(Desktop, TheTrayMenuOpensCleanlyAndBringsTheWindowBack) {
  test::SystemTray tray;
  ASSERT_EQ(tray.error(), "");
  test::SessionBus bus;
  ASSERT_EQ(bus.error(), "");
  auto program = start(bus);
  const auto main = main_window(*program);
  ASSERT_TRUE(main) << "the main window never came\n" << stop(*program);
  // The page's first configuration builds the tray.
  ASSERT_TRUE(test::eventually([&] { return tray.icon() && desktop_.viewable(*tray.icon()); }, 30s))
      << "no icon docked\n" << stop(*program);

  // It shows the program's icon: the purple of its disc.
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto shown = desktop_.pixels(*tray.icon());
        return std::count(shown.begin(), shown.end(), 0x8A2BE2U) > 10;
      },
      10s))
      << "the docked icon is not the program's";

  desktop_.request_close(*main);
  ASSERT_TRUE(test::eventually([&] { return desktop_.wm_state(*main) == XDesktop::kWithdrawn; }, 20s))
      << "WM_STATE " << desktop_.wm_state(*main);

  const auto icon = desktop_.rect_on_screen(*tray.icon());
  ASSERT_TRUE(icon);
  desktop_.click(icon->x + static_cast<int>(icon->width / 2), icon->y + static_cast<int>(icon->height / 2), 1);
  std::vector<test::XRect> menus;
  ASSERT_TRUE(test::eventually([&] { return !(menus = desktop_.popups(tray.window())).empty(); }, 20s))
      << "no menu opened\n" << stop(*program);
  const test::XRect menu = menus.front();
  desktop_.click(menu.x + static_cast<int>(menu.width / 2), menu.y + static_cast<int>(menu.height / 4), 1);
  EXPECT_TRUE(test::eventually([&] { return desktop_.wm_state(*main) == XDesktop::kNormal; }, 20s))
      << "the first item did not show the window";

  const std::string log = stop(*program);
  EXPECT_EQ(log.find("Gdk-CRITICAL"), std::string::npos) << log;
  EXPECT_EQ(log.find("Gtk-CRITICAL"), std::string::npos) << log;
  EXPECT_EQ(tray.docked(), 1) << "the icon came to the tray more than once";
}

// A rendering of the program's icon as the installation ships it, as the
// window system's ARGB words.
std::vector<std::uint32_t> shipped_icon(unsigned size) {
  const std::string file = fmt::format("{}/hicolor/{}x{}/apps/melvra.png", MELVRA_ICON_DIR, size, size);
  return argb_of(file);
}

// The windows carry the program's icon in every size, and the tray icon
// names it in a theme of its own, as the installed icon is named.
TEST_F(Desktop, TheWindowsAndTheTrayCarryTheProgramsIcon) {
  test::SessionBus bus;
  ASSERT_EQ(bus.error(), "");
  test::TrayService service(bus.address());
  ASSERT_EQ(service.error(), "");
  auto program = start(bus);
  const auto main = main_window(*program);
  ASSERT_TRUE(main) << "the main window never came\n" << stop(*program);

  const auto icons = desktop_.icons(*main);
  std::vector<unsigned> sizes;
  for (const auto& icon : icons) {
    EXPECT_EQ(icon.width, icon.height);
    sizes.push_back(icon.width);
    EXPECT_EQ(icon.argb, shipped_icon(icon.width)) << icon.width << " px is not the shipped rendering";
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 256}));

  // The page's first configuration builds the tray, which registers with
  // the service.
  ASSERT_TRUE(test::eventually([&] { return !service.items().empty(); }, 30s)) << stop(*program);
  const auto item = service.items().front();
  EXPECT_EQ(service.item_property(item, "IconName"), MELVRA_APP_IDENTIFIER);
  const auto theme = service.item_property(item, "IconThemePath");
  ASSERT_TRUE(theme);
  for (const unsigned size : {16U, 32U, 256U}) {
    const auto file = fmt::format("{}/hicolor/{}x{}/apps/" MELVRA_APP_IDENTIFIER ".png", *theme, size, size);
    EXPECT_EQ(argb_of(file), shipped_icon(size)) << file;
  }
  EXPECT_NE(test::read_file(fs::path(*theme) / "hicolor/index.theme").find("Directories="), std::string::npos);
  stop(*program);
  EXPECT_FALSE(fs::exists(*theme)) << "the tray's theme outlived the program";
}

}  // namespace
}  // namespace melvra::gui
