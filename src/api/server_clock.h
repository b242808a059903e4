// The backend's clock as seen from here. Signed requests carry a timestamp
// that the backend checks against its own clock, so the difference measured
// from responses' `Date` headers is added to the local time when signing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace melvra::api {

// Seconds: the backend's clock minus the local clock, initially 0.
std::atomic<std::int64_t>& server_clock_offset();

// The replaceable program clock as whole seconds since 1970-01-01 UTC; 0 when
// the clock is set before that.
std::uint64_t unix_now();

// An RFC 2822 date-time (the form of HTTP dates, "Sun, 06 Nov 1994 08:49:37
// GMT") as seconds since 1970; none when the text does not parse.
std::optional<std::int64_t> parse_rfc2822(std::string_view text);

// Measures the offset from a response's `Date` header value (none when the
// response has no such header). A missing or unreadable date, or one more than
// a day away from the local clock, changes nothing. Otherwise the offset is
// stored, and the answer is whether it moved by more than 60 s, which is when
// a request refused for its timestamp is worth sending again.
bool update_clock_offset(std::optional<std::string_view> date_header);

}  // namespace melvra::api
