// The wall clock of the program, replaceable so that time-dependent code
// (signatures, server-clock correction) can be tested at fixed instants.
#pragma once

#include <chrono>
#include <functional>

namespace melvra::core::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();

// Replaces the clock until the returned guard ends; guards nest.
class Override {
 public:
  explicit Override(std::function<TimePoint()> source);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  std::function<TimePoint()> previous_;
};

}  // namespace melvra::core::clock
