// The taskbar buttons' icons: what the painter draws, pixel by pixel where
// the shapes' edges fall, and the icons' life on the modelled taskbar.
#include "modules/taskbar.h"

#include <gtest/gtest.h>

#include "config/context.h"
#include "core/codec.h"
#include "framework/model/model_backend.h"
#include "platform/model/desktop_model.h"
#include "support/log_capture.h"
#include "support/model_app.h"

namespace melvra::modules {
namespace {

using fw::Json;

std::uint32_t alpha_at(TaskbarIcon icon, std::uint32_t column, std::uint32_t row) {
  return draw_taskbar_icon(icon)[row * kTaskbarIconSize + column] >> 24;
}

TEST(TaskbarIcons, CoverageBecomesAlphaOverOneColour) {
  struct Case {
    TaskbarIcon icon;
    std::uint32_t column, row, alpha;
  };
  const Case cases[] = {
      {TaskbarIcon::play, 15, 16, 224},      // inside the triangle: full coverage is capped at 224
      {TaskbarIcon::play, 23, 16, 14},       // the triangle's tip: 1 sample of 16
      {TaskbarIcon::play, 11, 16, 0},        // left of its left edge
      {TaskbarIcon::previous, 10, 12, 168},  // the bar ends at 10.75: 3 columns of samples
      {TaskbarIcon::pause, 13, 8, 84},       // the bar's corner: 3 columns, 2 rows
      {TaskbarIcon::pause, 16, 16, 0},       // the gap between the bars
      {TaskbarIcon::next, 23, 9, 224},       // inside the bar
      {TaskbarIcon::next, 24, 9, 0},         // right of the bar
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alpha_at(c.icon, c.column, c.row), c.alpha)
        << static_cast<int>(c.icon) << " at " << c.column << "," << c.row;
  }
  for (const auto icon : {TaskbarIcon::previous, TaskbarIcon::play, TaskbarIcon::pause, TaskbarIcon::next}) {
    const auto pixels = draw_taskbar_icon(icon);
    EXPECT_EQ(pixels[0], 0x00F4F4F5U) << "the corner is clear";
    for (const std::uint32_t pixel : pixels) ASSERT_EQ(pixel & 0xFFFFFFU, 0xF4F4F5U);
  }
  EXPECT_EQ(draw_taskbar_icon(TaskbarIcon::play)[16 * kTaskbarIconSize + 15], 0xE0F4F4F5U);
}

// The SHA-256 of an icon's pixels as 32-bit little-endian values.
std::string digest_of(TaskbarIcon icon) {
  std::string bytes;
  for (const std::uint32_t pixel : draw_taskbar_icon(icon)) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((pixel >> shift) & 0xFFU));
  }
  return core::hex_encode(core::sha256(bytes));
}

TEST(TaskbarIcons, PaintedIconsLiveUntilTheMainWindowIsDestroyed) {
  platform::model::reset();
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::Builder builder;
  const int code = test::run_model_app(builder, config::generated_context(), backend, [&](const fw::AppHandle& app) {
    ASSERT_TRUE(app.run_on_main([&] { return setup_taskbar_controls(app, "main"); }).value());
    const Json taskbar = platform::model::inspect_taskbar();
    ASSERT_EQ(taskbar["icons"].size(), 4U);
    const TaskbarIcon order[] = {TaskbarIcon::previous, TaskbarIcon::play, TaskbarIcon::pause, TaskbarIcon::next};
    for (std::size_t i = 0; i < 4; ++i) {
      Json icon = taskbar["icons"][i];
      icon.erase("handle");
      EXPECT_EQ(icon, (Json{{"width", 32}, {"height", 32}, {"sha256", digest_of(order[i])}})) << i;
    }
    ASSERT_NE(taskbar_subclass_data().load(), nullptr);

    ASSERT_TRUE(app.window("main")->destroy());
    const Json after = platform::model::inspect_taskbar();
    EXPECT_EQ(after["live_icons"], 0);
    EXPECT_FALSE(after["windows"].contains("main")) << after.dump();
    EXPECT_EQ(taskbar_subclass_data().load(), nullptr);
    // The play state has nowhere to go now, and that is no error.
    EXPECT_TRUE(set_taskbar_playing(app, true));
  });
  EXPECT_EQ(code, test::kBodyDone);
}

// The buttons as the model shows them: id, icon and tooltip each, with the
// icons named by their place among previous, play, pause, next.
Json buttons_shown(const Json& taskbar, const std::string& window = "main") {
  const Json& shown = taskbar["windows"][window]["buttons"];
  if (!shown.is_array()) return shown;
  Json out = Json::array();
  for (const auto& button : shown) {
    std::string icon = "?";
    const char* names[] = {"previous", "play", "pause", "next"};
    for (std::size_t i = 0; i < taskbar["icons"].size() && i < 4; ++i)
      if (taskbar["icons"][i]["handle"] == button["icon"]) icon = names[i];
    out.push_back({button["id"], icon, button["tooltip"]});
  }
  return out;
}

Json shown_as(bool playing) {
  return Json::array({{1, "previous", "Previous"},
                      playing ? Json{2, "pause", "Pause"} : Json{2, "play", "Play"},
                      {3, "next", "Next"}});
}

// Each button keeps its icon and tooltip; the middle one follows the play
// state, also when the shell makes the taskbar entry anew, and failures
// carry both texts in the order they were tried.
TEST(TaskbarButtons, TooltipsFollowThePlayStateAndComeBackWithANewEntry) {
  platform::model::reset();
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::Builder builder;
  test::LogCapture log;
  constexpr std::string_view kTarget = "melvra_lib::modules::taskbar";
  const int code = test::run_model_app(builder, config::generated_context(), backend, [&](const fw::AppHandle& app) {
    ASSERT_TRUE(app.run_on_main([&] { return setup_taskbar_controls(app, "main"); }).value());
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), shown_as(false));
    ASSERT_TRUE(set_taskbar_playing(app, true));
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), shown_as(true));

    // The shell's new entry has no buttons until they are added again, as
    // the play state is now.
    ASSERT_TRUE(platform::model::recreate_taskbar_entry("main"));
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), shown_as(true));

    // Adding to the new entry fails, and so does the update it falls back
    // to: logged, and the next new entry tries again.
    platform::model::fail_next("taskbar.add", "no entry");
    ASSERT_TRUE(platform::model::recreate_taskbar_entry("main"));
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), nullptr);
    EXPECT_EQ(log.take(kTarget),
              (std::vector<test::LogLine>{{log::Level::error, std::string(kTarget),
                                           "[win] / taskbar controls restore failed: add failed: no entry; update "
                                           "failed: "
                                           "there are no buttons to update"}}));
    ASSERT_TRUE(platform::model::recreate_taskbar_entry("main"));
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), shown_as(true));

    // The play state is stored even when the buttons cannot show it.
    platform::model::fail_next("taskbar.update", "busy");
    platform::model::fail_next("taskbar.add", "refused");
    EXPECT_EQ(set_taskbar_playing(app, false), std::unexpected(std::string("update failed: busy; add failed: refused")));
    EXPECT_FALSE(taskbar_subclass_data().load()->is_playing);
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), shown_as(true));
    // An update that fails alone falls back to an add, which the entry refuses.
    platform::model::fail_next("taskbar.update", "busy");
    EXPECT_EQ(set_taskbar_playing(app, false),
              std::unexpected(std::string("update failed: busy; add failed: the buttons were already added")));
    ASSERT_TRUE(set_taskbar_playing(app, false));
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), shown_as(false));
    EXPECT_EQ(log.take(kTarget), std::vector<test::LogLine>{});
  });
  EXPECT_EQ(code, test::kBodyDone);
}

TEST(TaskbarButtons, ASetupWhoseButtonsFailLogsBothTexts) {
  platform::model::reset();
  auto backend = std::make_shared<fw::model::ModelBackend>();
  fw::Builder builder;
  test::LogCapture log;
  const int code = test::run_model_app(builder, config::generated_context(), backend, [&](const fw::AppHandle& app) {
    platform::model::fail_next("taskbar.add", "no entry");
    ASSERT_TRUE(app.run_on_main([&] { return setup_taskbar_controls(app, "main"); }).value());
    EXPECT_EQ(log.texts("melvra_lib::modules::taskbar"),
              std::vector<std::string>{"[win] / taskbar controls setup failed: add failed: no entry; update failed: "
                                       "there are no buttons to update"});
    // The first new entry brings them.
    ASSERT_TRUE(platform::model::recreate_taskbar_entry("main"));
    EXPECT_EQ(buttons_shown(platform::model::inspect_taskbar()), shown_as(false));
  });
  EXPECT_EQ(code, test::kBodyDone);
}

}  // namespace
}  // namespace melvra::modules
