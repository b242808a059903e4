// Saturating conversions from floating point to integers: NaN gives 0, values
// beyond the target's range give its limit, the rest are truncated toward 0.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace melvra::core {

template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) noexcept {
  if (std::isnan(value)) return 0;
  constexpr auto lowest = std::numeric_limits<To>::min();
  constexpr auto highest = std::numeric_limits<To>::max();
  if (value <= static_cast<From>(lowest)) return lowest;
  // The highest value of a 64-bit integer is not exact as a double; compare
  // against the first power of two above it.
  if (value >= static_cast<From>(highest) + From{1} || value >= std::ldexp(From{1}, std::numeric_limits<To>::digits)) {
    return highest;
  }
  return static_cast<To>(std::trunc(value));
}

}  // namespace melvra::core
