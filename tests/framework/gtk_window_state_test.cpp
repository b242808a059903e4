// Minimise, maximise, full screen and focus on real GTK windows, with a
// window manager to carry them out (on an X server of the test's own).
#include <gtest/gtest.h>

#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include "framework/api/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/plugins/window_state.h"
#include "framework/private_display.h"
#include "framework/run_within.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace melvra::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPage = "<!doctype html><html><body>window</body></html>";

// Waits until `query` answers `want`; false when it never does.
bool becomes(const std::function<Result<bool>()>& query, bool want) {
  return test::eventually([&] {
    const auto value = query();
    return value && *value == want;
  });
}

WindowDeclaration declared(std::string label) {
  WindowDeclaration window;
  window.label = std::move(label);
  window.url = "index.html";
  window.size = {400, 300};
  return window;
}

// A GTK back end with its web engine's folders in `home`, serving one page.
Result<std::shared_ptr<gtk::GtkBackend>> backend_in(const test::TempHome& home) {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  gtk::Options options;
  options.data_directory = home.path() / "webview-data";
  options.cache_directory = home.path() / "webview-cache";
  options.assets = [](std::string_view) -> std::optional<gtk::AppAsset> {
    return gtk::AppAsset{Bytes(kPage.begin(), kPage.end()), "text/html"};
  };
  return gtk::GtkBackend::create(options);
}

// A private display with a window manager, a temporary home and a GTK back
// end in it; `run` builds an app and drives it from a thread of its own.
class GtkWindowState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(display_.error(), "");
    auto made = backend_in(home_);
    ASSERT_TRUE(made) << made.error();
    backend_ = std::move(*made);
  }

  // Builds the app and runs its loop (90 s at most) while `drive` runs on a
  // thread started by the set-up hook, after `prepare`; the app exits when
  // `drive` returns, however it returns. The app's exit code.
  int run(Builder& builder, Context context, std::function<void(const AppHandle&)> drive,
          std::function<void(const AppHandle&)> prepare = {}) {
    std::thread driver;
    builder.setup([&](const AppHandle& app) -> Result<> {
      if (prepare) prepare(app);
      driver = std::thread([&, app] {
        drive(app);
        app.exit(0);
      });
      return {};
    });
    auto app = builder.build(std::move(context), backend_);
    if (!app) {
      ADD_FAILURE() << app.error();
      return -1;
    }
    const int code = test::run_within(*app, 90s);
    if (driver.joinable()) driver.join();
    return code;
  }

  const test::TempHome& home() const { return home_; }

 private:
  const test::PrivateDisplay display_{{.window_manager = true, .width = 1280, .height = 800}};
  test::TempHome home_;
  std::shared_ptr<gtk::GtkBackend> backend_;
};

TEST_F(GtkWindowState, MinimiseMaximiseFullScreenAndFocusAreCarriedOutAndReported) {
  Context context;
  context.identifier = "test.gtk.state";
  context.windows = {declared("main"), declared("other")};

  std::mutex mutex;
  std::vector<std::string> events;  // of "main", in order
  const auto record = [&](const AppHandle& app) {
    app.window("main")->on_event([&](const WindowEvent& event) {
      std::lock_guard lock(mutex);
      if (const auto* f = std::get_if<WindowEvent::Focused>(&event.kind)) events.push_back(f->focused ? "focus" : "blur");
      if (std::holds_alternative<WindowEvent::StateChanged>(event.kind)) events.push_back("state");
    });
  };
  const auto drive = [&](const AppHandle& app) {
    const auto main = app.window("main");
    const auto other = app.window("other");
    const auto is = [](const std::shared_ptr<Window>& window, Result<bool> (Window::*query)() const) {
      return [window, query] { return ((*window).*query)(); };
    };
    EXPECT_TRUE(becomes(is(main, &Window::is_visible), true));

    EXPECT_TRUE(main->maximize());
    EXPECT_TRUE(becomes(is(main, &Window::is_maximized), true)) << "maximise";
    // The new size may arrive a moment after the new state.
    EXPECT_TRUE(becomes([&]() -> Result<bool> {
      const auto size = main->outer_size();
      if (!size) return std::unexpected(size.error());
      return size->width > 1000 && size->height > 700;
    }, true)) << "a maximised window fills the screen";
    EXPECT_TRUE(main->toggle_maximize());
    EXPECT_TRUE(becomes(is(main, &Window::is_maximized), false)) << "toggle back";

    EXPECT_TRUE(main->set_fullscreen(true));
    EXPECT_TRUE(becomes(is(main, &Window::is_fullscreen), true)) << "full screen";
    EXPECT_TRUE(becomes([&]() -> Result<bool> {
      const auto size = main->inner_size();
      if (!size) return std::unexpected(size.error());
      return *size == Size{1280, 800};
    }, true)) << "full screen covers the whole screen";
    EXPECT_TRUE(main->set_fullscreen(false));
    EXPECT_TRUE(becomes(is(main, &Window::is_fullscreen), false)) << "leave full screen";

    EXPECT_TRUE(main->minimize());
    EXPECT_TRUE(becomes(is(main, &Window::is_minimized), true)) << "minimise";
    EXPECT_TRUE(main->unminimize());
    EXPECT_TRUE(becomes(is(main, &Window::is_minimized), false)) << "restore";

    EXPECT_TRUE(other->set_focus());
    EXPECT_TRUE(becomes(is(other, &Window::is_focused), true)) << "focus the other window";
    EXPECT_TRUE(becomes(is(main, &Window::is_focused), false));
    EXPECT_TRUE(main->set_focus());
    EXPECT_TRUE(becomes(is(main, &Window::is_focused), true)) << "focus back";
  };
  Builder builder;
  EXPECT_EQ(run(builder, std::move(context), drive, record), 0);

  // Every change of state was reported, and the focus moved away and back.
  std::lock_guard lock(mutex);
  const auto count = [&](std::string_view name) { return std::count(events.begin(), events.end(), name); };
  EXPECT_GE(count("state"), 6) << fmt::format("{}", fmt::join(events, " "));
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events.back(), "focus") << fmt::format("{}", fmt::join(events, " "));
  EXPECT_GE(count("blur"), 1);
}

TEST_F(GtkWindowState, SavedGeometryComesBackAndTheMaximumSizeHolds) {
  Context context;
  context.identifier = "test.gtk.kept";
  context.windows = {declared("main")};

  const auto drive = [&](const AppHandle& app) {
    const auto sized = [](const std::shared_ptr<Window>& window, Size size) {
      return [window, size]() -> Result<bool> { return window->inner_size().value_or(Size{}) == size; };
    };
    const auto placed = [](const std::shared_ptr<Window>& window, Position place) {
      return [window, place]() -> Result<bool> { return window->outer_position().value_or(Position{}) == place; };
    };
    auto main = app.window("main");
    EXPECT_TRUE(main->set_size({640, 480}));
    EXPECT_TRUE(main->set_position({200, 150}));
    EXPECT_TRUE(becomes(sized(main, {640, 480}), true));
    EXPECT_TRUE(becomes(placed(main, {200, 150}), true));
    const auto place = main->outer_position();
    ASSERT_TRUE(place);
    ASSERT_TRUE(plugins::save_window_state(app, plugins::state_flags::all));
    EXPECT_TRUE(fs::exists(home().path() / ".config" / "test.gtk.kept" / "window-state.json"));

    EXPECT_TRUE(main->destroy());
    EXPECT_TRUE(becomes([&]() -> Result<bool> { return app.window("main") == nullptr; }, true));
    auto again = app.build_window(declared("main"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(becomes(sized(*again, {640, 480}), true)) << "the saved size";
    EXPECT_TRUE(becomes(placed(*again, *place), true)) << "the saved place";

    // The hints keep a window inside its declared maximum.
    WindowDeclaration small = declared("small");
    small.max_size = Size{500, 400};
    auto bounded = app.build_window(small);
    ASSERT_TRUE(bounded) << bounded.error();
    EXPECT_TRUE((*bounded)->set_size({900, 900}));
    EXPECT_TRUE(becomes(sized(*bounded, {500, 400}), true)) << "asked for 900 x 900";
  };
  Builder builder;
  builder.plugin(plugins::window_state({}));
  EXPECT_EQ(run(builder, std::move(context), drive), 0);
}

// A window that is not resizable (the overlay) shrinks below its declared
// size when told: GTK holds such a window at its default size at least.
TEST_F(GtkWindowState, AWindowThatIsNotResizableTakesAnySizeItIsGiven) {
  Context context;
  context.identifier = "test.gtk.fixed";
  WindowDeclaration fixed = declared("fixed");
  fixed.size = {360, 76};
  fixed.resizable = false;
  fixed.decorations = false;
  context.windows = {fixed};

  const auto drive = [&](const AppHandle& app) {
    const auto window = app.window("fixed");
    const auto sized = [window](Size size) {
      return [window, size]() -> Result<bool> { return window->inner_size().value_or(Size{}) == size; };
    };
    EXPECT_TRUE(becomes(sized({360, 76}), true)) << "the declared size";
    for (const Size size : {Size{200, 80}, Size{510, 87}, Size{96, 240}}) {
      EXPECT_TRUE(window->set_size(size));
      EXPECT_TRUE(becomes(sized(size), true))
          << size.width << " x " << size.height << ", is " << window->inner_size().value_or(Size{}).width << " x "
          << window->inner_size().value_or(Size{}).height;
    }
  };
  Builder builder;
  EXPECT_EQ(run(builder, std::move(context), drive), 0);
}

// A dock that reserves the top 40 pixels of the screen, as a panel does: the
// window manager takes it out of the work area.
class TopPanel {
 public:
  TopPanel() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const ::Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1280, 40, 0, 0, 0);
    const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display_, window_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each.
    const long strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~TopPanel() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  TopPanel(const TopPanel&) = delete;
  TopPanel& operator=(const TopPanel&) = delete;
  bool up() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
};

TEST_F(GtkWindowState, AMonitorReportsTheWorkAreaThePanelsLeave) {
  Context context;
  context.identifier = "test.gtk.work";
  context.windows = {declared("main")};
  const auto drive = [&](const AppHandle& app) {
    const auto main = app.window("main");
    const auto work_area = [main]() -> std::optional<Area> {
      const auto monitor = main->current_monitor();
      return monitor && *monitor ? (*monitor)->work_area : std::nullopt;
    };
    EXPECT_EQ(work_area(), std::nullopt) << "nothing is reserved yet";
    const TopPanel panel;
    ASSERT_TRUE(panel.up());
    const Area below_the_panel{{0, 40}, {1280, 760}};
    EXPECT_TRUE(becomes([&]() -> Result<bool> { return work_area() == below_the_panel; }, true));
    const auto monitor = main->current_monitor();
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->size, (Size{1280, 800})) << "the display itself stays whole";
    EXPECT_EQ((*monitor)->usable_area(), below_the_panel);
  };
  Builder builder;
  EXPECT_EQ(run(builder, std::move(context), drive), 0);
}

}  // namespace
}  // namespace melvra::fw
