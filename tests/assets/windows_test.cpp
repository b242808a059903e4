// The declared windows, checked setting by setting in the shape of the
// product's window table (one row per setting, one column per window), and
// the start-up that the framework makes of them.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "config/context.h"
#include "config/identity.h"
#include "framework/api/app.h"
#include "framework/model/model_backend.h"

namespace melvra {
namespace {

using fw::WindowDeclaration;

// Checks the window declarations of the generated context, first as plain data and then by
// starting an app from them on a model backend. The data tests share one context, kept in a
// function-local static so that the returned reference stays valid. They go by position: index 0
// is main, 1 is overlay and 2 is auth, so a new or moved window means changing each table here.
// The last test generates a context of its own and hands it to the builder.
const std::vector<WindowDeclaration>& declared() {
  static const fw::Context context = config::generated_context();
  return context.windows;
}

TEST(DeclaredWindows, AreMainOverlayAuthWithTheirPagesTitlesAndSizes) {
  const auto& windows = declared();
  // The count is asserted before any indexing, since a shorter list would make the loop below read
  // past its end.
  ASSERT_EQ(windows.size(), 3U);
  struct Row {
    const char* label;
    const char* url;
    const char* title;
    fw::Size size;
    // An empty optional means that no minimum is declared, which is different from a minimum of
    // zero by zero.
    std::optional<fw::Size> min_size;
  };
  const Row rows[] = {
      {"main", "index.html", "Melvra", {1300, 828}, fw::Size{900, 600}},
      {"overlay", "overlay.html", "Overlay", {360, 76}, std::nullopt},
      {"auth", "about:blank", "Authentication", {600, 800}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Adds the window's label to every failure inside the loop, as the comparisons themselves do
    // not say which row they belong to.
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(windows[i].label, rows[i].label);
    EXPECT_EQ(windows[i].url, rows[i].url);
    EXPECT_EQ(windows[i].title, rows[i].title);
    EXPECT_EQ(windows[i].size, rows[i].size);
    EXPECT_EQ(windows[i].min_size, rows[i].min_size);
  }
}

TEST(DeclaredWindows, SwitchesFollowTheWindowTable) {
  struct Switch {
    const char* setting;
    // A pointer to a member lets one loop read any of the switches. It fits only fields of type
    // bool, so optional settings such as throttling and theme have a test of their own.
    bool WindowDeclaration::*field;
    std::array<bool, 3> main_overlay_auth;
  };
  // Each row reads main, overlay, auth: "skip taskbar" with {false, true, false} expects it of the
  // overlay alone. A switch added to the declaration is not checked until it gets a row here.
  const Switch table[] = {
      {"created at start", &WindowDeclaration::create_at_start, {true, false, false}},
      {"centred", &WindowDeclaration::center, {false, true, true}},
      {"resizable", &WindowDeclaration::resizable, {true, false, true}},
      {"maximizable", &WindowDeclaration::maximizable, {true, false, true}},
      {"minimizable", &WindowDeclaration::minimizable, {true, true, true}},
      {"closable", &WindowDeclaration::closable, {true, true, true}},
      {"fullscreen", &WindowDeclaration::fullscreen, {false, false, false}},
      {"maximized", &WindowDeclaration::maximized, {false, false, false}},
      {"focus", &WindowDeclaration::focus, {true, true, true}},
      {"focusable", &WindowDeclaration::focusable, {true, true, true}},
      {"visible", &WindowDeclaration::visible, {false, false, false}},
      {"decorations", &WindowDeclaration::decorations, {false, false, false}},
      {"transparent", &WindowDeclaration::transparent, {true, true, false}},
      {"shadow", &WindowDeclaration::shadow, {false, false, true}},
      {"always on top", &WindowDeclaration::always_on_top, {false, true, false}},
      {"skip taskbar", &WindowDeclaration::skip_taskbar, {false, true, false}},
      {"always on bottom", &WindowDeclaration::always_on_bottom, {false, false, false}},
      {"on all workspaces", &WindowDeclaration::visible_on_all_workspaces, {false, false, false}},
      {"content protected", &WindowDeclaration::content_protected, {false, false, false}},
      {"drag and drop", &WindowDeclaration::drag_drop_enabled, {true, true, true}},
      {"zoom hotkeys", &WindowDeclaration::zoom_hotkeys_enabled, {false, false, false}},
      {"incognito", &WindowDeclaration::incognito, {false, false, false}},
      {"browser extensions", &WindowDeclaration::browser_extensions_enabled, {false, false, false}},
      {"https scheme", &WindowDeclaration::use_https_scheme, {false, false, false}},
      {"javascript disabled", &WindowDeclaration::javascript_disabled, {false, false, false}},
      {"accept first mouse", &WindowDeclaration::accept_first_mouse, {true, false, false}},
      {"link preview", &WindowDeclaration::allow_link_preview, {true, true, true}},
      // Outside sign-in pages in "auth" get no bridge to the native side.
      {"ipc", &WindowDeclaration::ipc, {true, true, false}},
  };
  const auto& windows = declared();
  ASSERT_EQ(windows.size(), 3U);
  for (const auto& row : table) {
    for (std::size_t i = 0; i < 3; ++i) {
      // The member access in row.field binds tighter than the pointer-to-member operator, so this
      // reads the field that the row names from window i, without extra brackets.
      EXPECT_EQ(windows[i].*row.field, row.main_overlay_auth[i]) << row.setting << " of " << windows[i].label;
    }
  }
}

TEST(DeclaredWindows, OnlyMainDisablesThrottlingAndEveryWindowFollowsTheSystemTheme) {
  const auto& windows = declared();
  ASSERT_EQ(windows.size(), 3U);
  EXPECT_EQ(windows[0].background_throttling, fw::BackgroundThrottling::disabled);
  // No value here means that the declaration leaves throttling unset, which is not the same as
  // disabling it.
  EXPECT_EQ(windows[1].background_throttling, std::nullopt);
  EXPECT_EQ(windows[2].background_throttling, std::nullopt);
  for (const auto& window : windows) EXPECT_EQ(window.theme, std::nullopt) << window.label;
}

TEST(DeclaredWindows, CarryTheSameBrowserArgumentsOf432CharactersInTheirOrder) {
  // Neighbouring literals are joined at compile time, so the two lines of disabled features form
  // one switch and the list has ten elements. MELVRA_APP_IDENTIFIER must therefore expand to a
  // string literal.
  const std::vector<std::string> switches = {
      "--app-name=Melvra",
      "--app-user-model-id=" MELVRA_APP_IDENTIFIER,
      "--disable-features=HardwareMediaKeyHandling,MediaSessionService,GlobalMediaControls,"
      "CalculateNativeWinOcclusion,AudioServiceOutOfProcess,AudioServiceSandbox",
      "--autoplay-policy=no-user-gesture-required",
      "--enable-features=NetworkServiceInProcess",
      "--use-fake-ui-for-media-stream",
      "--enable-gpu-rasterization",
      "--enable-zero-copy",
      "--ignore-gpu-blocklist",
      "--disable-background-timer-throttling",
  };
  for (const auto& window : declared()) {
    SCOPED_TRACE(window.label);
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(window.additional_browser_args.has_value());
    const std::string& text = *window.additional_browser_args;
    // The length includes the nine blanks between the ten switches and the application identifier,
    // so a longer or shorter identifier changes this number as well.
    EXPECT_EQ(text.size(), 432U);
    // Single blanks between the switches: splitting on each blank gives them back.
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Two blanks in a row would yield an empty part and fail the comparison. For the same reason
    // no switch may contain a blank in its value.
    for (std::size_t blank = text.find(' '); blank != std::string::npos; blank = text.find(' ', start)) {
      parts.push_back(text.substr(start, blank - start));
      start = blank + 1;
    }
    // No blank follows the last switch, so the loop ends before taking it and it is added here.
    parts.push_back(text.substr(start));
    EXPECT_EQ(parts, switches);
  }
}

// What the framework makes of the declarations when the app starts, and
// when the code that opens a declared window builds it later.
TEST(DeclaredWindows, StartOnlyMainHiddenAndBuildTheOthersOnDemand) {
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::Builder builder;
  std::vector<std::string> at_start;
  // Starts as true, the opposite of what is expected, so the check also fails if the set-up never
  // runs or finds no main window. The fallback value inside the callback works the same way.
  bool main_visible = true;
  std::optional<fw::Size> main_size;
  fw::Json windows;
  // The callback fills locals captured by reference, and they outlive the run. It reports trouble
  // through its result because gtest's ASSERT macros need a function that returns void.
  builder.setup([&](const fw::AppHandle& app) -> fw::Result<> {
    for (const auto& window : app.windows()) at_start.push_back(window->label());
    if (auto main = app.window("main")) {
      main_visible = main->is_visible().value_or(true);
      main_size = main->inner_size().value_or(fw::Size{});
    }
    for (const auto& declaration : app.context().windows) {
      // Main already exists at this point, so only overlay and auth are built here, from the same
      // declarations that the start-up leaves aside.
      if (declaration.create_at_start) continue;
      if (auto built = app.build_window(declaration); !built) return std::unexpected(built.error());
    }
    // The backend's view is taken after the other two windows are built and before the exit is
    // requested, so it covers all three.
    windows = backend->inspect("windows");
    app.exit(0);
    return {};
  });
  auto app = builder.build(config::generated_context(), backend);
  ASSERT_TRUE(app) << app.error();
  // The expectations come after the run because the set-up callback supplies the values they look
  // at.
  ASSERT_EQ(app->run(), 0);

  EXPECT_EQ(at_start, std::vector<std::string>{"main"});
  EXPECT_FALSE(main_visible) << "the program's own set-up shows it later";
  EXPECT_EQ(main_size, (fw::Size{1300, 828}));
  EXPECT_TRUE(windows["overlay"]["always_on_top"]);
  EXPECT_TRUE(windows["overlay"]["skip_taskbar"]);
  // The size has to reach the backend as declared, 360 by 76, and is compared as a whole JSON
  // object.
  EXPECT_EQ(windows["overlay"]["size"], (fw::Json{{"width", 360}, {"height", 76}}));
  EXPECT_EQ(windows["auth"]["url"], "about:blank");
  EXPECT_TRUE(windows["auth"]["shadow"]);
  // Together with the line above, this shows that the shadow setting is carried per window and is
  // not one value shared by all.
  EXPECT_FALSE(windows["main"]["shadow"]);
}

}  // namespace
}  // namespace melvra
