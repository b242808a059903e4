#include "core/clock.h"

#include <mutex>
#include <utility>

namespace melvra::core::clock {

namespace {
std::mutex g_mutex;
std::function<TimePoint()> g_source;  // empty: the system clock
}  // namespace

TimePoint now() {
  {
    std::lock_guard lock(g_mutex);
    if (g_source) return g_source();
  }
  return std::chrono::system_clock::now();
}

Override::Override(std::function<TimePoint()> source) {
  std::lock_guard lock(g_mutex);
  previous_ = std::exchange(g_source, std::move(source));
}

Override::~Override() {
  std::lock_guard lock(g_mutex);
  g_source = std::move(previous_);
}

}  // namespace melvra::core::clock
