/*
 * Wraps a POSIX thread whose handle and entry share one State. start_thread puts the body there,
 * thread_entry runs it and marks a failure, and join reads that mark. Because both sides own the
 * State, a detached thread keeps its body alive until it ends.
 */
#include "core/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "core/crash.h"

namespace melvra::core {

struct Thread::State {
  std::function<void()> body;
  std::atomic<bool> failed{false};
};

namespace {

void* thread_entry(void* raw) {
  auto* holder = static_cast<std::shared_ptr<Thread::State>*>(raw);
  std::shared_ptr<Thread::State> state = std::move(*holder);
  delete holder;
  crash::prepare_thread_for_signals();
  try {
    state->body();
  } catch (...) {
    state->failed = true;
    crash::report_escaped(std::current_exception());
  }
  return nullptr;
}

}  // namespace

// Emptiness rests on state_ alone, so the stale handle left in `other` is never used.
Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)), handle_(other.handle_) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Lets the thread being replaced run on; std::thread would call terminate here.
    if (joinable()) detach();
    state_ = std::move(other.state_);
    handle_ = other.handle_;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) detach();
}

bool Thread::join() {
  if (!joinable()) return false;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  const bool ok = !state_->failed;
  state_.reset();
  return ok;
}

void Thread::detach() {
  if (!joinable()) return;
  ::pthread_detach(static_cast<pthread_t>(handle_));
  state_.reset();
}

std::expected<Thread, std::string> start_thread(std::function<void()> body, std::size_t stack_size) {
  auto state = std::make_shared<Thread::State>();
  state->body = std::move(body);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  int rc = ::pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t handle{};
  // Carries a second reference through the void pointer. The new thread deletes it; if no thread
  // started, it is deleted below.
  auto* holder = new std::shared_ptr<Thread::State>(state);
  if (rc == 0) rc = ::pthread_create(&handle, &attributes, &thread_entry, holder);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete holder;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  Thread thread;
  thread.state_ = std::move(state);
  thread.handle_ = static_cast<unsigned long>(handle);
  return thread;
}

}  // namespace melvra::core
