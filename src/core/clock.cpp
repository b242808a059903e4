/*
 * Serves the program's wall clock and steady clock, each with its own lock and its own way of
 * being replaced. A wall-clock override swaps in a source function and puts the former one back
 * when it ends. With a test clock in place, sleeps register a wake under a ticket; advancing the
 * clock takes out the due wakes under the lock and runs them after releasing it. Registering,
 * withdrawing and advancing also signal a condition variable, through which a test waits for
 * sleeps to be in place.
 */
#include "core/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/crash.h"

namespace melvra::core::clock {

namespace {
std::mutex g_mutex;
std::function<TimePoint()> g_source;  // empty: the system clock

// The steady side. `g_test_clock` is read without the lock first, so that
// production pays one atomic load per reading.
struct Wake {
  SteadyPoint at;
  // Weak, so that a waiting entry does not keep its owner alive.
  std::weak_ptr<void> owner;
  std::function<void()> wake;
};
std::atomic<bool> g_test_clock{false};
std::mutex g_steady_mutex;
std::condition_variable g_sleeping_changed;
SteadyPoint g_steady_now;
// Not reset between test clocks, so a late withdrawal with an old ticket cannot hit a newer entry.
std::uint64_t g_next_ticket = 1;
std::map<std::uint64_t, Wake> g_wakes;

// The caller holds g_steady_mutex. Entries whose owner has gone count as zero but stay in the map.
std::size_t sleeping_locked() {
  std::size_t count = 0;
  for (const auto& [ticket, wake] : g_wakes) count += wake.owner.expired() ? 0 : 1;
  return count;
}

// Takes out the wakes that are due; they run after the lock is let go.
std::vector<std::function<void()>> take_due_locked() {
  std::vector<std::function<void()>> due;
  for (auto it = g_wakes.begin(); it != g_wakes.end();) {
    if (it->second.owner.expired()) {
      it = g_wakes.erase(it);
    } else if (it->second.at <= g_steady_now) {
      due.push_back(std::move(it->second.wake));
      it = g_wakes.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

}  // namespace

TimePoint now() {
  {
    std::lock_guard lock(g_mutex);
    // The source runs with g_mutex held, so it must not call now() or create or end an Override.
    if (g_source) return g_source();
  }
  return std::chrono::system_clock::now();
}

Override::Override(std::function<TimePoint()> source) {
  std::lock_guard lock(g_mutex);
  // Each guard keeps the source it replaced, so nested guards must end in reverse order of their
  // creation.
  previous_ = std::exchange(g_source, std::move(source));
}

Override::~Override() {
  std::lock_guard lock(g_mutex);
  g_source = std::move(previous_);
}

SteadyPoint steady_now() {
  if (g_test_clock.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_steady_mutex);
    // Checked again under the lock, as the test clock may have ended since the first look.
    if (g_test_clock.load(std::memory_order_relaxed)) return g_steady_now;
  }
  return std::chrono::steady_clock::now();
}

TestClock::TestClock() {
  std::lock_guard lock(g_steady_mutex);
  if (g_test_clock.load()) crash::panic("a second test clock while one is in place");
  g_steady_now = std::chrono::steady_clock::now();
  g_wakes.clear();
  g_test_clock.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  std::lock_guard lock(g_steady_mutex);
  g_test_clock.store(false, std::memory_order_release);
  g_wakes.clear();
  // Makes waiters count again, now over an empty map.
  g_sleeping_changed.notify_all();
}

SteadyPoint TestClock::now() const {
  std::lock_guard lock(g_steady_mutex);
  return g_steady_now;
}

void TestClock::advance(SteadyDuration by) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(g_steady_mutex);
    g_steady_now += by;
    // Moving the time and collecting the wakes share one lock hold: a concurrent wake_at either is
    // in the map already or sees the new time and runs at once.
    due = take_due_locked();
    g_sleeping_changed.notify_all();
  }
  // Run without the lock, because a wake may itself register, withdraw or read the clock.
  for (auto& wake : due) wake();
}

std::size_t TestClock::sleeping() const {
  std::lock_guard lock(g_steady_mutex);
  return sleeping_locked();
}

bool TestClock::wait_until_sleeping(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(g_steady_mutex);
  return g_sleeping_changed.wait_for(lock, timeout, [count] { return sleeping_locked() >= count; });
}

namespace detail {

bool test_clock_in_place() { return g_test_clock.load(std::memory_order_acquire); }

std::optional<std::uint64_t> wake_at(SteadyPoint at, std::weak_ptr<void> owner, std::function<void()> wake) {
  if (!g_test_clock.load(std::memory_order_acquire)) return std::nullopt;
  std::unique_lock lock(g_steady_mutex);
  if (!g_test_clock.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t ticket = g_next_ticket++;
  // Already due: the wake runs on the calling thread, after the unlock. Its ticket names no entry,
  // so withdrawing it later does nothing.
  if (at <= g_steady_now) {
    lock.unlock();
    wake();
    return ticket;
  }
  g_wakes.emplace(ticket, Wake{at, std::move(owner), std::move(wake)});
  g_sleeping_changed.notify_all();
  return ticket;
}

void withdraw(std::uint64_t ticket) {
  std::lock_guard lock(g_steady_mutex);
  // A wake that advance() has already taken out is no longer here and still runs.
  if (g_wakes.erase(ticket) != 0) g_sleeping_changed.notify_all();
}

}  // namespace detail

}  // namespace melvra::core::clock
