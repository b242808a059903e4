/*
 * Measures how far the backend's clock is from the local one. `update_clock_offset` takes a `Date`
 * header through `visible_ascii` and `parse_rfc2822`, subtracts `unix_now`, and stores a plausible
 * difference in a single atomic, which signing reads through `server_clock_offset`. The parser
 * moves a `Cursor` from left to right, and the first step that fails makes the whole date
 * unreadable. Ranges and the weekday are checked once all tokens are read.
 */
#include "api/server_clock.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "api/records.h"
#include "core/clock.h"

namespace melvra::api {

namespace {

// `constinit` makes this a compile-time initialisation, so the offset is already 0 for code that
// runs during static initialisation.
constinit std::atomic<std::int64_t> g_offset{0};

// Both limits are in seconds and both comparisons are strict: an offset of exactly 86,400 is still
// accepted, and a move of exactly 60 does not count as significant.
constexpr std::int64_t kPlausibleOffset = 86'400;
constexpr std::uint64_t kSignificantMove = 60;

// A small cursor over the date text. RFC 2822 allows folding white space and
// comments between tokens; both are skipped wherever a blank may stand.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // The NUL at the end lets callers test for a character without checking the end first;
  // `take(':')` then simply fails.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Skips blanks and comments; false on an unclosed comment.
  bool skip_space() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        // Comments nest, so "(a(b)c)" takes the depth through 1, 2, 1 and 0 and ends at the last
        // parenthesis. A backslash skips the character after it, so an escaped parenthesis does
        // not count.
        int depth = 0;
        do {
          if (at_end()) return false;
          const char d = text_[pos_++];
          if (d == '\\' && !at_end()) ++pos_;
          else if (d == '(') ++depth;
          else if (d == ')') --depth;
        } while (depth > 0);
      } else {
        break;
      }
    }
    return true;
  }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // min..max decimal digits.
  std::optional<int> number(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t n = 0;
    int value = 0;
    while (n < max && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return std::nullopt;
    // A digit left after the maximum means the number is too long: "123" read as one or two digits
    // is refused, not split into 12 and 3.
    if (n == max && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') return std::nullopt;
    if (count != nullptr) *count = n;
    return value;
  }

  // May be empty when no letter stands here; the name lookups then find no match and the date is
  // refused.
  std::string_view letters() {
    const std::size_t start = pos_;
    while (!at_end() && ((text_[pos_] >= 'a' && text_[pos_] <= 'z') || (text_[pos_] >= 'A' && text_[pos_] <= 'Z')))
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
std::optional<int> index_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (iequals(name, names[i])) return static_cast<int>(i);
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Taking off 399 makes the division round down for negative years. January of year 0000 gets
  // here with y = -1, giving era -1 and year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, with 1 March as 0. For 6 November the shifted month is 8, so (153
  // * 8 + 2) / 5 + 6 - 1 = 250.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01. For
  // 1994-11-06: 4 * 146,097 + 144,155 - 719,468 = 9,075.
  return era * 146097 + doe - 719468;
}

int days_in_month(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` must be 1 to 12, as it indexes the table directly.
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// The obsolete zone names still seen in the wild, as minutes east of UTC.
std::optional<int> zone_name_offset(std::string_view name) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr std::array<Zone, 10> kZones{{{"UT", 0},
                                                {"GMT", 0},
                                                {"EST", -300},
                                                {"EDT", -240},
                                                {"CST", -360},
                                                {"CDT", -300},
                                                {"MST", -420},
                                                {"MDT", -360},
                                                {"PST", -480},
                                                {"PDT", -420}}};
  for (const auto& zone : kZones)
    if (iequals(name, zone.name)) return zone.minutes;
  // Military single letters were never used consistently: read as "-0000",
  // an unknown local offset.
  if (name.size() == 1 && !iequals(name, "j")) return 0;
  // An empty name ends here too, so a date without any zone is refused.
  return std::nullopt;
}

}  // namespace

std::atomic<std::int64_t>& server_clock_offset() { return g_offset; }

std::uint64_t unix_now() {
  const auto since = core::clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  Cursor in(text);
  if (!in.skip_space()) return std::nullopt;

  std::optional<int> weekday;
  if (const char c = in.peek(); (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    weekday = index_of(in.letters(), kWeekdays);
    if (!weekday || !in.skip_space() || !in.take(',') || !in.skip_space()) return std::nullopt;
  }

  const auto day = in.number(1, 2);
  if (!day || !in.skip_space()) return std::nullopt;
  const auto month_index = index_of(in.letters(), kMonths);
  if (!month_index || !in.skip_space()) return std::nullopt;
  // The number of digits, not the value, selects the century rule: "49" becomes 2049, "94" 1994
  // and "104" 2004, while "0094" stays year 94.
  std::size_t year_digits = 0;
  auto year = in.number(2, 4, &year_digits);
  if (!year) return std::nullopt;
  // Obsolete two- and three-digit years.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  else if (year_digits == 3) *year += 1900;
  if (!in.skip_space()) return std::nullopt;

  const auto hour = in.number(2, 2);
  if (!hour || !in.skip_space() || !in.take(':') || !in.skip_space()) return std::nullopt;
  const auto minute = in.number(2, 2);
  if (!minute || !in.skip_space()) return std::nullopt;
  // Seconds are optional and stay 0 when no second colon follows.
  int second = 0;
  if (in.take(':')) {
    if (!in.skip_space()) return std::nullopt;
    const auto s = in.number(2, 2);
    if (!s || !in.skip_space()) return std::nullopt;
    second = *s;
  }

  int zone_minutes = 0;
  if (in.peek() == '+' || in.peek() == '-') {
    const bool east = in.take('+');
    if (!east) in.take('-');
    const auto hhmm = in.number(4, 4);
    if (!hhmm || *hhmm % 100 >= 60) return std::nullopt;
    // Hours and minutes share one number: "+0530" is 530, giving 5 * 60 + 30 = 330 minutes, and
    // "-0800" gives -480.
    zone_minutes = (*hhmm / 100 * 60 + *hhmm % 100) * (east ? 1 : -1);
  } else {
    const auto zone = zone_name_offset(in.letters());
    if (!zone) return std::nullopt;
    zone_minutes = *zone;
  }
  if (!in.skip_space() || !in.at_end()) return std::nullopt;

  const int month = *month_index + 1;
  // Without the day check, 31 February would silently count on into March. Second 60 is let
  // through for leap seconds.
  if (*day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 || second > 60)
    return std::nullopt;
  // In the weekday test below, 11 is Thursday's index 4 plus 7, which keeps the sum positive for
  // days before 1970. Day 9,075 leaves 3, and (3 + 11) % 7 = 0 is Sunday.
  const std::int64_t days = days_from_civil(*year, month, *day);
  // 1970-01-01 was a Thursday.
  if (weekday && ((days % 7 + 11) % 7) != *weekday) return std::nullopt;
  // A leap second counts as the second before it.
  second = std::min(second, 59);
  // Local time minus its distance east gives UTC. "Sun, 06 Nov 1994 08:49:37 GMT" is 9,075 *
  // 86,400 + 31,777 = 784,111,777.
  return days * 86'400 + *hour * 3'600 + *minute * 60 + second - zone_minutes * 60;
}

bool update_clock_offset(std::optional<std::string_view> date_header) {
  if (!date_header) return false;
  const auto text = visible_ascii(*date_header);
  if (!text) return false;
  const auto server_time = parse_rfc2822(*text);
  if (!server_time) return false;
  const std::int64_t offset = *server_time - static_cast<std::int64_t>(unix_now());
  if (offset > kPlausibleOffset || offset < -kPlausibleOffset) return false;
  // The exchange stores and fetches in one step, so with concurrent responses each compares
  // against the very value it replaced.
  const std::int64_t previous = g_offset.exchange(offset);
  // The distance between the two, without overflow whatever the old value.
  const auto a = static_cast<std::uint64_t>(offset);
  const auto b = static_cast<std::uint64_t>(previous);
  // Unsigned subtraction wraps to the true distance: from -30 to 40 it gives 70, which counts as a
  // significant move.
  const std::uint64_t moved = offset >= previous ? a - b : b - a;
  return moved > kSignificantMove;
}

}  // namespace melvra::api
