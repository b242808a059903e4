// Waits for a condition that has nothing else to wait on: it is checked
// every few milliseconds until it holds or the time-out (real time) passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace melvra::test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace melvra::test
