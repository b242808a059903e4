// The clocks of the program, replaceable so that time-dependent code can be
// tested at fixed instants and without waiting:
// - the wall clock (signatures, server-clock correction), through `Override`;
// - the steady clock that intervals, deadlines and the runtime's timers
//   (core::sleep_for, core::sleep_until) count in, through a `TestClock`.
//
//   core::clock::TestClock clock;              // in a test, before the code under test sleeps
//   ... the code under test sleeps for 2 s on a task ...
//   ASSERT_TRUE(clock.wait_until_sleeping(1)); // its sleep is waiting
//   clock.advance(std::chrono::seconds(2));    // and is now due: it wakes on its own executor
//
// Without a TestClock (production) the steady clock is
// std::chrono::steady_clock and the sleeps are Asio timers. Waits on outside
// things (a child process, a socket's deadline, libcurl's time-outs) keep to
// real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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

using SteadyPoint = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// The steady clock: the TestClock's time while there is one.
SteadyPoint steady_now();

// A steady clock that moves only when a test moves it. While it exists,
// `steady_now` reads it and the runtime's sleeps wait for it instead of for
// real time. One at a time. It must outlive neither the runtimes whose tasks
// sleep on it nor be advanced after they ended; a sleep still waiting when it
// ends stays asleep until its task ends.
class TestClock {
 public:
  // Starts at the real steady time.
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  SteadyPoint now() const;
  // Moves the clock on; every sleep then due wakes on its own executor.
  void advance(SteadyDuration by);
  // How many sleeps wait on the clock.
  std::size_t sleeping() const;
  // Waits in real time, up to `timeout`, until at least `count` sleeps wait
  // on the clock: a sleep begun on another thread is then in place, and an
  // advance reaches it.
  bool wait_until_sleeping(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

namespace detail {
// Whether a TestClock is in place.
bool test_clock_in_place();
// For the runtime's sleeps. With a TestClock in place: `wake` runs (on the
// thread that advances the clock, no lock held) once the clock reaches `at`,
// at once when it has; the entry counts as sleeping while `owner` lives; the
// ticket withdraws it. Without one: none, and the sleep takes a real timer.
std::optional<std::uint64_t> wake_at(SteadyPoint at, std::weak_ptr<void> owner, std::function<void()> wake);
void withdraw(std::uint64_t ticket);
}  // namespace detail

}  // namespace melvra::core::clock
