// Threads with an explicit stack size. Every thread started here has an
// alternate signal stack and ends alone when a panic or exception escapes it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace melvra::core {

inline constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // detaches a thread that was neither joined nor detached

  // Waits for the thread; false when its body ended by a panic or exception.
  bool join();
  void detach();
  bool joinable() const { return state_ != nullptr; }

  struct State;  // shared with the thread's entry

 private:
  friend std::expected<Thread, std::string> start_thread(std::function<void()>, std::size_t);
  std::shared_ptr<State> state_;
  unsigned long handle_ = 0;
};

// Starts `body` on a new thread with the given stack size. The error text is
// the system's.
std::expected<Thread, std::string> start_thread(std::function<void()> body,
                                                std::size_t stack_size = kDefaultThreadStack);

}  // namespace melvra::core
