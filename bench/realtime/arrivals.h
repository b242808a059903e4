// Where both clients of the benchmark report the server messages that
// reached them: a count the sending thread waits on, and, while a check
// runs, the messages themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "realtime.pb.h"

namespace melvra::bench {

class Arrivals {
 public:
  // One message arrived. `event` is asked for only while keeping.
  template <typename Event>
  void arrive(Event&& event) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      if (keeping_) kept_.push_back(event());
    }
    changed_.notify_all();
  }

  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Waits until `count` messages arrived in all; false at the deadline.
  bool wait_for(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

  // Keeps the messages that arrive from now on (true), or stops keeping.
  void keep(bool on) {
    std::lock_guard lock(mutex_);
    keeping_ = on;
    kept_.clear();
  }
  std::vector<realtime::ServerEvent> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;
  bool keeping_ = false;
  std::vector<realtime::ServerEvent> kept_;
};

}  // namespace melvra::bench
