// The window-state file's reading and the choice of a restored window's place.
#include "framework/plugins/window_state.h"

#include <gtest/gtest.h>

namespace melvra::fw::plugins {
namespace {

TEST(WindowStateFile, ReadsWhatItWritesAndLeavesOutWhatIsMalformed) {
  const SavedWindows written = {
      {"main", {Size{1000, 700}, Position{-1920, 40}, true, false, true}},
      {"miniplayer", {std::nullopt, std::nullopt, false, true, false}},
  };
  EXPECT_EQ(parse_window_state(window_state_text(written)), written);

  struct Case {
    std::string text;
    SavedWindows read;
  };
  const Case cases[] = {
      {"", {}},
      {"{not json", {}},
      {"[1,2]", {}},
      {R"({"main":3,"other":{}})", {{"other", SavedWindow{}}}},
      // A size needs both sides, above 0; a place both coordinates, whole and in range.
      {R"({"main":{"width":0,"height":5,"x":1.5,"y":2}})", {{"main", SavedWindow{}}}},
      {R"({"main":{"width":10,"height":5,"x":3000000000,"y":2,"maximized":"yes"}})",
       {{"main", SavedWindow{Size{10, 5}, std::nullopt, false, false, true}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_state(c.text), c.read) << c.text;
}

TEST(WindowStatePlace, KeptOnACurrentDisplayElseCentredOnThePrimary) {
  const Monitor left{"left", {1920, 1080}, {-1920, 0}, 1.0};
  const Monitor right{"right", {2560, 1440}, {0, 0}, 1.0};
  const std::vector<Monitor> both = {left, right};
  struct Case {
    Position saved;
    std::vector<Monitor> monitors;
    std::optional<Monitor> primary;
    std::optional<Position> place;
  };
  const Case cases[] = {
      {{-1900, 20}, both, right, Position{-1900, 20}},          {{2559, 1439}, both, right, Position{2559, 1439}},
      {{2560, 100}, both, right, Position{780, 370}},            // just right of the last display
      {{-1900, 20}, {right}, right, Position{780, 370}},         // the left display is gone
      {{5000, 5000}, both, std::nullopt, Position{-1460, 190}},  // no primary: the first display
      {{5000, 5000}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restored_position(c.saved, Size{1000, 700}, c.monitors, c.primary), c.place)
        << c.saved.x << "," << c.saved.y;
  }
}

}  // namespace
}  // namespace melvra::fw::plugins
