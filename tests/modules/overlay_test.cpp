// The overlay command and window on the model back end: sizes and places on
// a scaled monitor, the toggle and its 300 ms rule on a given clock, the
// modes, the close of the window and the state the pages read.
#include "modules/overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/context.h"
#include "core/log.h"
#include "framework/model/model_backend.h"
#include "modules/overlay_config.h"
#include "support/answer.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/model_app.h"

namespace melvra::modules {
namespace {

using fw::Json;
using test::Answer;
using test::fails;
using namespace std::chrono_literals;

using test::eventually;
using test::kBodyDone;
// The time of the first toggle of a test; later ones are measured from it.
const SteadyTime kStart = SteadyTime{} + 1h;

// One display at (100, 50), 2880 x 1620 physical pixels, scale 1.5: margins
// are 30 physical pixels.
const fw::Monitor kScaledMonitor{"scaled", {2880, 1620}, {100, 50}, 1.5};

// The arguments come in another order than the fields: here w and h precede size, while the
// structure takes size first. configuration("island", "top-center", 300, 100, 50) therefore means
// 300 by 100 logical pixels at 50 percent. The opacity is fixed at 0.9, which get_state reports.
overlay::Configuration configuration(std::string mode, std::string position, std::optional<double> w = std::nullopt,
                                          std::optional<double> h = std::nullopt,
                                          std::optional<double> size = std::nullopt) {
  return {std::move(mode), std::move(position), 0.9, size, w, h};
}

// Each test calls the overlay's actions from the body's thread, then reads the window's state from
// the model back end and the events from the list the listener fills. Toggle times are passed in
// as arguments, so no test has to sleep through the 300 ms.
class Overlay : public ::testing::Test {
 protected:
  // This state is reached through free functions and outlives a single app, so a test would
  // otherwise inherit what the one before it left: a configuration where none is expected, or a
  // toggle time that its own first toggle would be measured against.
  void SetUp() override {
    overlay_config().set(std::nullopt);
    overlay_toggle_time().set(std::nullopt);
    overlay_opening().store(false);
    overlay_handler_installed().store(false);
  }

  // Runs the app on the model back end with the program's declared windows
  // (or `windows`) on the scaled monitor; `body` runs on a thread of its own,
  // as the command's task would.
  int run(const std::function<void(const fw::AppHandle&)>& body,
          std::optional<std::vector<fw::WindowDeclaration>> windows = std::nullopt) {
    auto context = config::generated_context();
    if (windows) context.windows = std::move(*windows);
    // A new back end for every run, so a test that runs twice starts the second time without
    // windows or queued failures. The events and the captured log belong to the fixture and carry
    // on across runs.
    backend_ = std::make_shared<fw::model::ModelBackend>();
    backend_->set_monitors({kScaledMonitor});
    fw::Builder builder;
    return test::run_model_app(builder, std::move(context), backend_, body, [this](const fw::AppHandle& app) {
      app.listen(std::string(kOverlayStateEvent), [this](const fw::Event& event) {
        // The lock is needed because the body reads the list from its own thread. Waiters are
        // woken after the event is in, and they count again under the same lock.
        std::lock_guard lock(mutex_);
        events_.push_back(event.payload);
        changed_.notify_all();
      });
    });
  }

  // Puts an error into the same type as a reply, so one comparison covers both outcomes and a
  // failed check shows which came back. The default time suits actions that ignore the clock; a
  // test with several toggles has to pass its own.
  static Answer call(const fw::AppHandle& app, Json args, SteadyTime now = kStart) {
    auto reply = overlay_action(app, args, now);
    if (!reply) return fails(reply.error());
    return *reply;
  }

  // Takes a copy of the window's state on the main thread. An empty result means that no window
  // with this label exists, which tests use to show that nothing was built; a hidden window still
  // has a state.
  std::optional<fw::model::ModelWindowState> state(const fw::AppHandle& app, std::string_view label) {
    return *app.run_on_main([&]() -> std::optional<fw::model::ModelWindowState> {
      const auto window = backend_->model_window(label);
      if (!window) return std::nullopt;
      return window->state();
    });
  }
  // The assertion leaves only this helper. If the job does not run, the test is marked as failed
  // but its body goes on.
  void on_main(const fw::AppHandle& app, const std::function<void()>& job) { ASSERT_TRUE(app.run_on_main(job)); }
  // The window has to exist already, since the lookup is used without a check. Tests call it after
  // a show, or for the main window.
  void act_on(const fw::AppHandle& app, std::string_view label, const std::function<void(fw::model::ModelWindow&)>& act) {
    on_main(app, [&] { act(*backend_->model_window(label)); });
  }

  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits for a total since the last clear, not for that many new events. It returns false after
  // ten seconds, so a missing event fails the test and does not hang it.
  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> logs() const { return log_.texts("melvra_lib::modules::overlay"); }

  std::shared_ptr<fw::model::ModelBackend> backend_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  test::LogCapture log_;
};

const Json kShown = {{"success", true}, {"active", true}};
// Also the answer to a refused toggle, even while the overlay is in view. Tests that must tell the
// two apart look at the window's state as well.
const Json kHidden = {{"success", true}, {"active", false}};

// Only the part that names an edge survives: both bottom corners become "bottom-center". The match
// is exact, so "Bottom-left" with a capital, "center" and an empty string all fall back to
// "top-center".
TEST(OverlayEdge, DockedPositionsGoToTheMiddleOfAnEdge) {
  const std::pair<const char*, const char*> cases[] = {
      {"bottom-left", "bottom-center"}, {"bottom-center", "bottom-center"}, {"bottom-right", "bottom-center"},
      {"left-center", "left-center"},   {"right-center", "right-center"},   {"top-left", "top-center"},
      {"top-right", "top-center"},      {"center", "top-center"},           {"Bottom-left", "top-center"},
      {"", "top-center"},
  };
  for (const auto& [position, edge] : cases) EXPECT_EQ(overlay_edge_position(position), edge) << position;
}

TEST_F(Overlay, WithoutAConfigurationEveryActionButUpdateFails) {
  const Answer missing = fails(std::string(kOverlayNotConfigured));
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const char* action : {"open", "show", "close", "hide", "get_state", "toggle"}) {
                EXPECT_EQ(call(app, {{"action", action}}), missing) << action;
              }
              // An update has no window to change here and counts as done, so the pages may send
              // it before any configuration is stored.
              EXPECT_EQ(call(app, {{"action", "update"}, {"payload", {{"w", 10}}}}), Answer(Json{{"success", true}}));
              // Action names are case-sensitive, and the unknown name is what gets reported, not
              // the missing configuration.
              EXPECT_EQ(call(app, {{"action", "Toggle"}}), fails("Unknown overlay action: Toggle"));
              EXPECT_FALSE(state(app, "overlay")) << "nothing was built";
              EXPECT_TRUE(events().empty());
            }),
            kBodyDone);
}

TEST_F(Overlay, SizeAndPlaceFollowModePositionAndTheMonitorScale) {
  struct Case {
    overlay::Configuration config;
    // Logical size times 1.5, with fractions cut off. The plain island in a corner is 200 by 80,
    // giving 300 by 120; at "right-center" it is 96 by 240, giving 144 by 360; at "center" it is
    // 340 by 58, giving 510 by 87. The size field is a percentage: 300 by 100 at 50 is 150 by 50,
    // or 225 by 75 physical.
    fw::Size size;  // physical
    // Measured from the display's own origin. At "bottom-left" the top is 50 + 1620 - 30 - 120 =
    // 1520. A centred axis takes half of the space left over: for "top-center" and a width of 225,
    // x is 100 + (2880 - 225) / 2 = 1427 after the fraction is dropped.
    fw::Position position;
  };
  // Some requests do not take effect as given. 340 by 58 leaves the corner island at its 200 by
  // 80, but 340 alone does widen it. The card asked to be 500 wide comes out at 320 by 136 logical
  // pixels, and the docked overlay at the left edge, asked for 500 by 500, at 80 by 252. An
  // unknown position is laid out like "center".
  const Case cases[] = {
      {configuration("island", "top-left"), {300, 120}, {130, 80}},
      {configuration("island", "top-left", 340, 58), {300, 120}, {130, 80}},  // the island's own size: no request
      {configuration("island", "top-left", 340), {510, 120}, {130, 80}},
      {configuration("island", "bottom-left"), {300, 120}, {130, 1520}},
      {configuration("island", "right-center"), {144, 360}, {2806, 680}},
      {configuration("island", "top-center", 300, 100, 50), {225, 75}, {1427, 80}},
      {configuration("island", "center", std::nullopt, std::nullopt, 150), {765, 130}, {1157, 795}},
      {configuration("island", "somewhere"), {510, 87}, {1285, 816}},
      {configuration("card", "bottom-right", 500), {480, 204}, {2470, 1436}},
      // Docked: at an edge's middle, no margin, 32 logical pixels wider.
      {configuration("docked", "bottom-right", 400), {648, 87}, {1216, 1583}},
      {configuration("docked", "top-right"), {558, 87}, {1261, 50}},
      {configuration("docked", "left-center", 500, 500), {120, 378}, {100, 671}},
  };
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& c : cases) {
                const auto name = c.config.mode + " " + c.config.position;
                store_overlay_config(c.config);
                // Hiding first makes each row start from an overlay out of view, because a centred
                // one in view can keep the place it has. Before the first show there is no window
                // yet, and hiding still succeeds.
                ASSERT_EQ(call(app, {{"action", "hide"}}), Answer(kHidden)) << name;
                ASSERT_EQ(call(app, {{"action", "show"}}), Answer(kShown)) << name;
                const auto overlay = state(app, "overlay");
                ASSERT_TRUE(overlay) << name;
                EXPECT_EQ(overlay->size, c.size) << name;
                EXPECT_EQ(overlay->position, c.position) << name;
                EXPECT_TRUE(overlay->visible && overlay->always_on_top && overlay->skip_taskbar) << name;
                EXPECT_FALSE(overlay->fullscreen) << name;
                // Read without waiting, so the event has to be delivered by the time these calls
                // have returned.
                EXPECT_EQ(events().back(), (Json{{"mode", c.config.mode}, {"active", true}})) << name;
              }
            }),
            kBodyDone);
}

// Whatever the position and the display, the overlay lies inside the part of
// the display that panels leave free; on the 1600-pixel screen the
// top-right overlay ends 20 pixels short of the right edge.
TEST_F(Overlay, EveryPositionKeepsTheOverlayInsideTheWorkArea) {
  struct Display {
    const char* name;
    fw::Monitor monitor;
  };
  // The four differ in what can go wrong: no offset at all, an origin away from zero with a panel
  // on top, panels combined with a scale, and a display above the main one, where y is negative
  // and the 340-pixel overlay is wider than the screen.
  const Display displays[] = {
      {"plain 1600 x 1000", {"plain", {1600, 1000}, {0, 0}, 1.0}},
      {"right of another, top panel", {"right", {1920, 1080}, {1600, 0}, 1.0, fw::Area{{1600, 32}, {1920, 1048}}}},
      {"scaled, left dock and bottom panel",
       {"scaled", {2880, 1620}, {100, 50}, 1.5, fw::Area{{244, 50}, {2736, 1500}}}},
      {"above another, smaller than the overlay", {"small", {300, 100}, {0, -100}, 1.0}},
  };
  const char* positions[] = {"top-left",     "top-center",  "top-right",     "left-center",  "center",
                             "right-center", "bottom-left", "bottom-center", "bottom-right", "elsewhere"};
  struct Look {
    const char* mode;
    std::optional<double> w;
    std::optional<double> h;
    std::optional<double> size;
  };
  // The last look asks for a width of 3000, more than any of these displays has, so it passes only
  // if the size is cut down before the place is worked out.
  const Look looks[] = {{"island", std::nullopt, std::nullopt, std::nullopt},
                        {"docked", std::nullopt, std::nullopt, std::nullopt},
                        {"card", std::nullopt, std::nullopt, 150},
                        {"island", 3000, 900, std::nullopt}};
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              for (const auto& display : displays) {
                on_main(app, [&] { backend_->set_monitors({display.monitor}); });
                // Without a separate work area the whole display counts: on the plain screen the
                // top-right island starts at 1600 - 20 - 200 = 1380.
                const fw::Area area = display.monitor.usable_area();
                for (const char* position : positions) {
                  for (const auto& look : looks) {
                    const auto name = fmt::format("{}, {} {} w={} size={}", display.name, look.mode, position,
                                                  look.w.value_or(0), look.size.value_or(0));
                    store_overlay_config(configuration(look.mode, position, look.w, look.h, look.size));
                    ASSERT_EQ(call(app, {{"action", "hide"}}), Answer(kHidden)) << name;
                    ASSERT_EQ(call(app, {{"action", "show"}}), Answer(kShown)) << name;
                    const auto overlay = state(app, "overlay");
                    ASSERT_TRUE(overlay) << name;
                    EXPECT_GE(overlay->position.x, area.position.x) << name;
                    EXPECT_GE(overlay->position.y, area.position.y) << name;
                    // The far edges are added up in 64 bits, so that place plus size cannot
                    // overflow a narrower type.
                    EXPECT_LE(std::int64_t{overlay->position.x} + overlay->size.width,
                              std::int64_t{area.position.x} + area.size.width)
                        << name;
                    EXPECT_LE(std::int64_t{overlay->position.y} + overlay->size.height,
                              std::int64_t{area.position.y} + area.size.height)
                        << name;
                  }
                }
              }
              // The places themselves, measured from the work area's edges.
              const struct {
                std::size_t display;
                const char* mode;
                const char* position;
                fw::Size size;
                // With a work area, the margin starts at the panel and not at the screen's edge.
                // Top-right on the second display is 1600 + 1920 - 20 - 200 = 3300 by 32 + 20 =
                // 52. On the small display the 80-pixel island and its 20-pixel margin just fill
                // the height, so y is -100, and the centred island is cut from 340 to 300 and
                // starts at 0.
                fw::Position at;
              } places[] = {
                  {0, "island", "top-right", {200, 80}, {1380, 20}},
                  {1, "island", "top-right", {200, 80}, {3300, 52}},
                  {1, "docked", "top-left", {372, 58}, {2374, 32}},
                  {2, "island", "bottom-left", {300, 120}, {274, 1400}},
                  {2, "island", "right-center", {144, 360}, {2806, 620}},
                  {3, "island", "bottom-right", {200, 80}, {80, -100}},
                  {3, "island", "top-center", {300, 58}, {0, -80}},
              };
              for (const auto& p : places) {
                on_main(app, [&] { backend_->set_monitors({displays[p.display].monitor}); });
                store_overlay_config(configuration(p.mode, p.position));
                ASSERT_EQ(call(app, {{"action", "hide"}}), Answer(kHidden));
                ASSERT_EQ(call(app, {{"action", "show"}}), Answer(kShown));
                const auto overlay = state(app, "overlay");
                EXPECT_EQ(overlay->size, p.size) << displays[p.display].name << " " << p.position;
                EXPECT_EQ(overlay->position, p.at) << displays[p.display].name << " " << p.position;
              }
            }),
            kBodyDone);
}

TEST_F(Overlay, PayloadOverridesApplyToOneCallOnly) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("island", "top-left"));
              // Keys of another type are skipped; the docked mode moves the position.
              const Json payload = {{"mode", "docked"}, {"position", "bottom-left"}, {"w", "wide"}, {"h", 100}, {"size", nullptr}};
              EXPECT_EQ(call(app, {{"action", "open"}, {"payload", payload}}), Answer(kShown));
              const auto overlay = state(app, "overlay");
              // "bottom-center", 340 + 32 by 100 logical pixels at the bottom edge.
              EXPECT_EQ(overlay->size, (fw::Size{558, 150}));
              // x is 100 + (2880 - 558) / 2 = 1261, and y is 50 + 1620 - 150 = 1520, with no
              // margin because the overlay is docked.
              EXPECT_EQ(overlay->position, (fw::Position{1261, 1520}));
              EXPECT_EQ(events().back(), (Json{{"mode", "docked"}, {"active", true}}));
              EXPECT_EQ(call(app, {{"action", "get_state"}, {"payload", payload}}),
                        Answer(Json{{"mode", "island"}, {"position", "top-left"}, {"opacity", 0.9}, {"active", true}}))
                  << "the stored configuration is unchanged";
              // A payload that is not an object is no override at all.
              EXPECT_EQ(call(app, {{"action", "show"}, {"payload", {1, 2}}}), Answer(kShown));
              // Back at the stored island's size, so the docked look of the first call has left
              // nothing behind.
              EXPECT_EQ(state(app, "overlay")->size, (fw::Size{300, 120}));
            }),
            kBodyDone);
}

TEST_F(Overlay, ACentredOverlayInViewKeepsItsPlaceOnUpdate) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("island", "center"));
              ASSERT_EQ(call(app, {{"action", "show"}}), Answer(kShown));
              // Stands for the user dragging the overlay; 400, 300 is a place that no position in
              // the configuration would produce.
              act_on(app, "overlay", [](auto& window) { window.user_move({400, 300}); });
              EXPECT_EQ(call(app, {{"action", "update"}, {"payload", {{"w", 400}}}}), Answer(Json{{"success", true}}));
              auto overlay = state(app, "overlay");
              EXPECT_EQ(overlay->size, (fw::Size{600, 87}));
              // Only the size follows the update. Centring again would pull the overlay away from
              // where the user put it.
              EXPECT_EQ(overlay->position, (fw::Position{400, 300}));
              EXPECT_TRUE(overlay->visible);
              // Any other position is placed again.
              EXPECT_EQ(call(app, {{"action", "update"}, {"payload", {{"position", "top-left"}}}}), Answer(Json{{"success", true}}));
              EXPECT_EQ(state(app, "overlay")->position, (fw::Position{130, 80}));
              // Hidden, "update" places it but does not show it.
              ASSERT_EQ(call(app, {{"action", "hide"}}), Answer(kHidden));
              clear_events();
              EXPECT_EQ(call(app, {{"action", "update"}}), Answer(Json{{"success", true}}));
              overlay = state(app, "overlay");
              EXPECT_FALSE(overlay->visible);
              // Out of view there is no dragged place to respect, so the stored "center" is worked
              // out anew: 100 + (2880 - 510) / 2 = 1285 and 50 + (1620 - 87) / 2 = 816. The
              // override to "top-left" from the earlier update is gone.
              EXPECT_EQ(overlay->position, (fw::Position{1285, 816}));
              EXPECT_EQ(events(), (std::vector<Json>{{{"mode", "island"}, {"active", false}}}));
            }),
            kBodyDone);
}

TEST_F(Overlay, GetStateReportsTheStoredValuesAndWhetherTheOverlayIsInView) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("card", "top-right"));
              EXPECT_EQ(call(app, {{"action", "get_state"}}),
                        Answer(Json{{"mode", "card"}, {"position", "top-right"}, {"opacity", 0.9}, {"active", false}}));
              EXPECT_FALSE(state(app, "overlay")) << "asking builds nothing";
              ASSERT_EQ(call(app, {{"action", "show"}}), Answer(kShown));
              auto config = configuration("card", "top-right");
              // JSON has no way to write NaN, so the pages get null for it and must be ready for
              // an opacity that is not a number. Storing the configuration does not touch the
              // window, which is why "active" remains true.
              config.opacity = std::numeric_limits<double>::quiet_NaN();
              store_overlay_config(config);
              EXPECT_EQ(call(app, {{"action", "get_state"}}),
                        Answer(Json{{"mode", "card"}, {"position", "top-right"}, {"opacity", nullptr}, {"active", true}}));
            }),
            kBodyDone);
}

TEST_F(Overlay, FullscreenShowMakesTheOverlayFullScreenAndFocused) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("fullscreen", "top-left"));
              EXPECT_EQ(call(app, {{"action", "show"}}), Answer(kShown));
              const auto overlay = state(app, "overlay");
              EXPECT_TRUE(overlay->fullscreen && overlay->visible && overlay->focused);
              EXPECT_EQ(overlay->size, (fw::Size{360, 76})) << "the declared size is left alone";
              EXPECT_EQ(events().back(), (Json{{"mode", "fullscreen"}, {"active", true}}));
              // Another mode leaves full screen again.
              store_overlay_config(configuration("island", "top-left"));
              // Shown again without a hide in between, so it is the show itself that has to leave
              // full screen.
              EXPECT_EQ(call(app, {{"action", "show"}}), Answer(kShown));
              EXPECT_FALSE(state(app, "overlay")->fullscreen);
            }),
            kBodyDone);
}

TEST_F(Overlay, AMonitorThatCannotBeReadLeavesSizeAndPlaceButStillShows) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("island", "top-left"));
              ASSERT_EQ(call(app, {{"action", "hide"}}), Answer(kHidden));
              ASSERT_EQ(call(app, {{"action", "update"}}), Answer(Json{{"success", true}})) << "no window yet: nothing";
              // Queued only after the hide and the update, so that it is the show that meets it.
              // The overlay then keeps the 360 by 76 it was declared with, as neither size nor
              // place can be worked out without a monitor.
              on_main(app, [&] { backend_->fail_next("window.current_monitor", "display went away"); });
              EXPECT_EQ(call(app, {{"action", "show"}}), Answer(kShown));
              const auto overlay = state(app, "overlay");
              EXPECT_TRUE(overlay->visible);
              EXPECT_EQ(overlay->size, (fw::Size{360, 76}));
              EXPECT_EQ(events().back(), (Json{{"mode", "island"}, {"active", true}}));
              EXPECT_THAT(logs(), ::testing::Contains("[win] / failed to read overlay monitor: display went away"));
              EXPECT_THAT(logs(), ::testing::Contains("[win] / Showing overlay window (mode: island)"));
            }),
            kBodyDone);
}

TEST_F(Overlay, TogglesWithin300MsAreRefusedWithoutMovingTheClock) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("island", "top-left"));
              // Offsets are counted from the first toggle, not from the one before.
              const auto toggle = [&](auto offset) { return call(app, {{"action", "toggle"}}, kStart + offset); };
              EXPECT_EQ(toggle(0ms), Answer(kShown));
              EXPECT_EQ(toggle(100ms), Answer(kHidden)) << "too soon";
              EXPECT_TRUE(state(app, "overlay")->visible) << "a refused toggle changes nothing";
              // Were the refusal at 100 ms to restart the clock, the toggle at 300 ms would come
              // too early as well. Exactly 300 ms is already enough.
              EXPECT_EQ(toggle(250ms), Answer(kHidden));
              EXPECT_EQ(toggle(300ms), Answer(kHidden)) << "300 ms after the last accepted one it acts";
              EXPECT_FALSE(state(app, "overlay")->visible);
              EXPECT_EQ(overlay_toggle_time().get(), kStart + 300ms);

              // One already running: refused at once, the clock stays.
              overlay_opening().store(true);
              // Sets the flag by hand to imitate a toggle that is still at work. The same time is
              // used again once the flag is released, and it is accepted, which shows that the
              // refusal did not record it.
              EXPECT_EQ(toggle(10s), Answer(kHidden));
              overlay_opening().store(false);
              EXPECT_EQ(overlay_toggle_time().get(), kStart + 300ms);
              EXPECT_EQ(toggle(10s), Answer(kShown));
              EXPECT_FALSE(overlay_opening().load());
              // One event for each accepted toggle; the three refused ones sent none.
              EXPECT_EQ(events(), (std::vector<Json>{{{"mode", "island"}, {"active", true}},
                                                     {{"mode", "island"}, {"active", false}},
                                                     {{"mode", "island"}, {"active", true}}}));
            }),
            kBodyDone);
}

TEST_F(Overlay, TheDisabledModeRefusesOnlyTheToggle) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("disabled", "top-left"));
              // The answer is a success with the overlay inactive, not an error, and no window is
              // built. An explicit show still works in this mode.
              EXPECT_EQ(call(app, {{"action", "toggle"}}), Answer(kHidden));
              EXPECT_FALSE(state(app, "overlay"));
              EXPECT_THAT(logs(), ::testing::Contains("[win] / Overlay is disabled in settings"));
              EXPECT_EQ(call(app, {{"action", "show"}}), Answer(kShown));
              EXPECT_TRUE(state(app, "overlay")->visible);
            }),
            kBodyDone);
}

TEST_F(Overlay, TheFullscreenTogglePinsAndUnpinsTheMainWindow) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("fullscreen", "top-left"));
              // "pinned" is true in both events and marks them as being about the main window;
              // only "active" tells whether it was brought up or put away.
              const auto pinned = Json{{"mode", "fullscreen"}, {"active", true}, {"pinned", true}};
              const auto unpinned = Json{{"mode", "fullscreen"}, {"active", false}, {"pinned", true}};

              EXPECT_EQ(call(app, {{"action", "toggle"}}, kStart), Answer(kShown));
              auto main = state(app, "main");
              EXPECT_TRUE(main->visible && main->focused && main->always_on_top);
              // Unpinning also hides the main window. The toggles are a second apart to stay clear
              // of the 300 ms rule.
              EXPECT_EQ(call(app, {{"action", "toggle"}}, kStart + 1s), Answer(kHidden));
              main = state(app, "main");
              EXPECT_FALSE(main->visible || main->always_on_top);
              // Pinned and visible but minimised counts as not in view.
              act_on(app, "main", [](auto& window) {
                (void)window.show();
                (void)window.set_always_on_top(true);
                window.user_minimize();
              });
              // Had the minimised window counted as in view, this toggle would have put it away;
              // it has to restore it instead.
              EXPECT_EQ(call(app, {{"action", "toggle"}}, kStart + 2s), Answer(kShown));
              EXPECT_FALSE(state(app, "main")->minimized);
              EXPECT_FALSE(state(app, "overlay")) << "the overlay window is not used";
              EXPECT_EQ(events(), (std::vector<Json>{pinned, unpinned, pinned}));
              // Hiding the overlay unpins the main window.
              EXPECT_EQ(call(app, {{"action", "hide"}}), Answer(kHidden));
              EXPECT_FALSE(state(app, "main")->always_on_top);
              EXPECT_EQ(events().size(), 3U) << "no overlay window: no event";
            }),
            kBodyDone);
}

TEST_F(Overlay, ToggleErrorsAreAnsweredAndLogged) {
  EXPECT_EQ(run(
                [&](const fw::AppHandle& app) {
                  store_overlay_config(configuration("fullscreen", "top-left"));
                  // The run declares no windows at all, so the main window that this mode works on
                  // is missing.
                  EXPECT_EQ(call(app, {{"action", "toggle"}}, kStart), fails("Main window not found"));
                  store_overlay_config(configuration("sideways", "top-left"));
                  // A second later, so that the 300 ms rule cannot refuse the toggle before its
                  // mode is looked at.
                  EXPECT_EQ(call(app, {{"action", "toggle"}}, kStart + 1s), fails("Unknown overlay mode: sideways"));
                  EXPECT_THAT(logs(), ::testing::IsSupersetOf({"[win] / overlay toggle failed: Main window not found",
                                                              "[win] / overlay toggle failed: Unknown overlay mode: sideways"}));
                  // If an error left the flag set, every later toggle would be refused as if one
                  // were still running.
                  EXPECT_FALSE(overlay_opening().load()) << "released on every way out";
                },
                std::vector<fw::WindowDeclaration>{}),
            kBodyDone);
}

TEST_F(Overlay, AWindowThatCannotBeMadeIsReported) {
  EXPECT_EQ(run(
                [&](const fw::AppHandle& app) {
                  store_overlay_config(configuration("island", "top-left"));
                  // The overlay is built from its declaration, and this run has none, so the call
                  // fails before the back end is asked for a window.
                  EXPECT_EQ(call(app, {{"action", "show"}}), fails("overlay window configuration not found"));
                },
                std::vector<fw::WindowDeclaration>{}),
            kBodyDone);
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("island", "top-left"));
              // The failure applies to one creation only, so the show that follows gets its
              // window. A failed attempt must not leave anything that blocks the next.
              on_main(app, [&] { backend_->fail_next("window.create", "no compositor"); });
              EXPECT_EQ(call(app, {{"action", "toggle"}}), fails("Failed to create overlay window: no compositor"));
              EXPECT_EQ(call(app, {{"action", "show"}}), Answer(kShown)) << "the next call builds it";
            }),
            kBodyDone);
}

TEST_F(Overlay, ClosingTheOverlayHidesItAndBringsTheMainWindowForward) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("card", "top-left"));
              ASSERT_EQ(call(app, {{"action", "toggle"}}), Answer(kShown));
              act_on(app, "main", [](auto& window) { window.user_minimize(); });
              act_on(app, "overlay", [](auto& window) { window.user_close(); });
              // The close comes from the window and not from a call that could be waited for. The
              // first of the two events belongs to the toggle, the second to the close.
              ASSERT_TRUE(wait_for_events(2));
              // The event of a close says "island" although the stored mode is "card", so its mode
              // cannot be used to learn the configuration.
              EXPECT_EQ(events().back(), (Json{{"mode", "island"}, {"active", false}}));
              const auto overlay = state(app, "overlay");
              ASSERT_TRUE(overlay) << "the close is prevented";
              EXPECT_FALSE(overlay->visible);
              // The main window is brought forward after the event.
              EXPECT_TRUE(eventually([&] {
                const auto main = state(app, "main");
                return main->visible && main->focused && !main->minimized;
              }));
            }),
            kBodyDone);
}

TEST_F(Overlay, TheCommandTaskAnswersWithTheActionsReply) {
  EXPECT_EQ(run([&](const fw::AppHandle& app) {
              store_overlay_config(configuration("island", "top-left"));
              fw::Invoke invoke;
              invoke.command = "overlay";
              // A payload that is not an object is passed over here too, and the toggle follows
              // the stored configuration.
              invoke.body = Json{{"action", "toggle"}, {"payload", 3}};
              const auto reply = app.runtime().block_on(overlay_command(app, std::move(invoke)));
              ASSERT_TRUE(reply) << reply.error();
              EXPECT_EQ(std::get<Json>(*reply), kShown);
              fw::Invoke raw;
              // A body of raw bytes has no keys, so the task answers with the error for the
              // missing action and does not run one.
              raw.body = fw::Bytes{1, 2};
              const auto refused = app.runtime().block_on(overlay_command(app, std::move(raw)));
              ASSERT_FALSE(refused);
              EXPECT_EQ(refused.error(),
                        "invalid args `action` for command `overlay`: command overlay missing required key action");
            }),
            kBodyDone);
}

}  // namespace
}  // namespace melvra::modules
