// Runs an app's loop on the calling thread with a watchdog: when the loop has
// not ended after `limit`, the app is told to exit with 124.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/api/app.h"

namespace melvra::test {

inline constexpr int kTimedOut = 124;

inline int run_within(fw::App& app, std::chrono::seconds limit) {
  const fw::AppHandle handle = app.handle();
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return finished; })) handle.exit(kTimedOut);
  });
  const int code = app.run();
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  return code;
}

}  // namespace melvra::test
