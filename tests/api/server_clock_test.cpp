#include "api/server_clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.h"

namespace melvra::api {
namespace {

core::clock::Override fixed_clock(std::chrono::milliseconds since_epoch) {
  return core::clock::Override([since_epoch] { return core::clock::TimePoint(since_epoch); });
}

TEST(UnixNow, WholeSecondsAndNothingBeforeTheEpoch) {
  using std::chrono::milliseconds;
  {
    const auto clock = fixed_clock(milliseconds(1'700'000'000'999));
    EXPECT_EQ(unix_now(), 1'700'000'000U);
  }
  const auto clock = fixed_clock(milliseconds(-1'500));
  EXPECT_EQ(unix_now(), 0U);
}

TEST(Rfc2822, ParsesHttpDatesAndTheirOlderForms) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1'700'000'000},
      {"Tue, 14 Nov 2023 22:13:20 +0000", 1'700'000'000},
      {"Wed, 15 Nov 2023 01:13:20 +0300", 1'700'000'000},
      {"Tue, 14 Nov 2023 17:13:20 EST", 1'700'000'000},
      {"Tue, 14 Nov 2023 15:13:20 -0700", 1'700'000'000},
      {"14 Nov 2023 22:13:20 UT", 1'700'000'000},
      {"Tue, 14 nov 23 22:13 GMT", 1'699'999'980},
      {"  tue ,  4 Nov 2023 (local) 22:13:20 GMT (note)  ", std::nullopt},  // 4 Nov 2023 was a Saturday
      {"  sat ,  4 Nov 2023 (local) 22:13:20 GMT (note)  ", 1'699'136'000},
      {"Fri, 31 Dec 1999 23:59:60 GMT", 946'684'799},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1'709'164'800},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Wed, 14 Nov 2023 22:13:20 GMT", std::nullopt},  // wrong weekday
      {"Tue, 14 Nov 2023 22:13:20", std::nullopt},
      {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:60:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 +0360", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 GMT x", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 CET", std::nullopt},
      {"Tue, 14 Foo 2023 22:13:20 GMT", std::nullopt},
      {"2023-11-14T22:13:20Z", std::nullopt},
      {"1700000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc2822(c.text), c.seconds) << c.text;
}

TEST(ClockOffset, MeasuredFromPlausibleDatesOnly) {
  const auto clock = fixed_clock(std::chrono::seconds(1'700'000'000));
  server_clock_offset().store(0);
  struct Step {
    std::optional<std::string_view> date;
    bool moved;
    std::int64_t offset_after;
  };
  const Step steps[] = {
      {"Tue, 14 Nov 2023 22:23:20 GMT", true, 600},    // ten minutes ahead
      {"Tue, 14 Nov 2023 22:23:20 GMT", false, 600},   // the same again
      {"Wed, 15 Nov 2023 22:13:21 GMT", false, 600},   // a day and a second away: ignored
      {"Mon, 13 Nov 2023 22:13:19 GMT", false, 600},   // the same in the past
      {"Wed, 15 Nov 2023 22:13:20 GMT", true, 86'400}, // exactly a day is still plausible
      {"Tue, 14 Nov 2023 22:13:20 GMT", true, 0},
      {"Tue, 14 Nov 2023 22:14:20 GMT", false, 60},    // 60 s is not a move
      {"Tue, 14 Nov 2023 22:12:19 GMT", true, -61},    // 121 s is
      {"Tue, 14 Nov 2023 22:13:20 GMT", true, 0},      // 61 s is
      {std::nullopt, false, 0},
      {"yesterday", false, 0},
      {"Tue, 14 Nov 2023 22:23:20 GMT\x01", false, 0},  // not visible ASCII
      {"Tue, 14 Nov 2023 22:23:20 GMT \xc2\xa0", false, 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(update_clock_offset(step.date), step.moved) << step.date.value_or("<none>");
    EXPECT_EQ(server_clock_offset().load(), step.offset_after) << step.date.value_or("<none>");
  }
  server_clock_offset().store(0);
}

}  // namespace
}  // namespace melvra::api
