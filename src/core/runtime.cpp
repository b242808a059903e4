/*
 * Runs the program's background work: blocking jobs on a pool that grows on demand, and
 * asynchronous handlers on worker threads that share one Asio loop, with optional lanes that each
 * have a loop and thread of their own. Exceptions that escape a job or handler are reported and
 * the thread carries on. Shutdown stops and joins the loop threads first; the destructor then
 * waits for blocking jobs before it drops pending handlers. Timed sleeps use a steady timer, or
 * the test clock when one is in place.
 */
#include "core/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

#include "core/run_loop.h"

namespace melvra::core {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::size_t stack_size)
    : max_threads_(max_threads), keep_alive_(keep_alive), stack_size_(stack_size) {}

BlockingPool::~BlockingPool() { finish(); }

// Refuses new jobs, but those already queued still run. The pool's threads are detached, so their
// count is the only thing to wait on. A second call returns at once; a call from inside a job
// would wait for its own thread.
void BlockingPool::finish() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  finished_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // An idle thread stays counted until it has woken, so jobs already queued have a claim on it.
  // With one idle thread and one job waiting, a second job makes this 1 > 1, and a new thread is
  // started.
  if (idle_ > queue_.size() - 1) {
    wake_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return true;  // an existing thread takes it later
  // Counted before the lock is released, so that other callers respect the limit and `finish`
  // waits for a thread still being started.
  ++threads_;
  lock.unlock();
  auto thread = start_thread([this] { worker(); }, stack_size_);
  if (!thread) {
    lock.lock();
    --threads_;
    if (threads_ == 0) {
      queue_.pop_back();
      return false;
    }
    return true;
  }
  thread->detach();
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      // False means that the keep-alive time passed with no job and no stop, and the thread then
      // leaves.
      const bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    // The queue is tested rather than the stop flag, so a stopping pool drains its jobs first.
    if (queue_.empty()) {
      --threads_;
      // Signalled with the lock held: `finish` cannot return, and the pool cannot be destroyed,
      // while this thread still uses the condition variable.
      finished_.notify_all();
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      crash::report_escaped(std::current_exception());
    }
    // Destroys what the job captured before the lock is taken again, so a destructor there may
    // submit another job.
    job = nullptr;
    lock.lock();
  }
}

void run_loop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler that throws ends only its own work; the loop goes on.
      crash::report_escaped(std::current_exception());
    }
  }
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->stack_size_ = options.stack_size;
  // Must come before the workers start: a loop without work returns from run() at once, and its
  // thread would end.
  runtime->keep_running_.emplace(runtime->io_.get_executor());
  const std::size_t count =
      options.workers != 0 ? options.workers : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = start_thread([io = &runtime->io_] { run_loop(*io); }, options.stack_size);
    if (!worker) {
      // Joins the workers that did start: if the third of four fails, two are stopped here.
      runtime->shutdown();
      return std::unexpected("failed to create the task runtime: " + worker.error());
    }
    runtime->workers_.push_back(std::move(*worker));
  }
  return runtime;
}

std::expected<void, std::string> Runtime::start_lanes() {
  // Runs once, and its outcome is kept: after a failure, later calls get the same error and start
  // nothing.
  std::call_once(lanes_once_, [this] {
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers_.size()); ++i) {
      // Each lane has its own allocation, so the loop address given to its thread stays valid as
      // the vector grows.
      auto lane = std::make_unique<Lane>();
      auto thread = start_thread([io = &lane->io] { run_loop(*io); }, stack_size_);
      if (!thread) {
        lanes_started_ = std::unexpected("failed to start a lane of the task runtime: " + thread.error());
        lanes_ = std::move(lanes);
        shutdown_lanes();
        return;
      }
      lane->thread = std::move(*thread);
      lanes.push_back(std::move(lane));
    }
    lanes_ = std::move(lanes);
  });
  return lanes_started_;
}

void Runtime::shutdown_lanes() {
  // All lanes are told to stop before the first is joined, so that they wind down together.
  for (auto& lane : lanes_) {
    lane->keep_running.reset();
    lane->io.stop();
  }
  for (auto& lane : lanes_) {
    // Lanes may already be joined, after a failed start or an earlier shutdown, and joining twice
    // is an error.
    if (lane->thread.joinable()) lane->thread.join();
  }
}

// Can be repeated, as the destructor does after an explicit call. It must not run on a worker or
// lane thread, which would have to join itself. Handlers still pending stay in the loops.
void Runtime::shutdown() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  shutdown_lanes();
}

Runtime::~Runtime() {
  shutdown();
  // A blocking job hands its result to a loop when it ends: every job has
  // ended before the loops drop what they hold.
  blocking_.finish();
  // What the loops still hold (a connection, a client) may hold things of
  // another loop: every loop drops its handlers before any loop goes.
  io_.drop_handlers();
  for (auto& lane : lanes_) lane->io.drop_handlers();
}

namespace {

// A sleep on the test clock: a timer that never expires by itself, cancelled
// by the clock's wake. The lock keeps the wake's cancel and the wait's start
// apart, whichever thread each runs on.
struct TestSleep {
  explicit TestSleep(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  std::mutex mutex;
  asio::steady_timer timer;
  // Guarded by the mutex. It tells the clock's wake from an outside cancel, since both end the
  // timer's wait with the same error.
  bool woken = false;
};

Task<void> sleep_on_test_clock(asio::any_io_executor executor, clock::SteadyPoint at) {
  auto sleep = std::make_shared<TestSleep>(executor);
  // The callback holds only a weak reference, so a wake that comes after the sleep has ended does
  // nothing.
  const auto ticket = clock::detail::wake_at(at, sleep, [weak = std::weak_ptr<TestSleep>(sleep)] {
    const auto woken = weak.lock();
    if (!woken) return;
    std::lock_guard lock(woken->mutex);
    woken->woken = true;
    woken->timer.cancel();
  });
  if (!ticket) {  // the test clock went away meanwhile
    asio::steady_timer timer(executor, at);
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  auto initiation = [sleep](auto handler) {
    std::lock_guard lock(sleep->mutex);
    // A wake may come before the wait begins. Its cancel then finds nothing to cancel, and a wait
    // started now would never end, so completion is posted instead.
    if (!sleep->woken) {
      sleep->timer.async_wait(std::move(handler));
      return;
    }
    const auto on = asio::get_associated_executor(handler, sleep->timer.get_executor());
    asio::post(on, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
  };
  // The error comes back as a value because a cancelled wait is the normal ending here.
  const auto [error] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                                     void(boost::system::error_code)>(
      std::move(initiation), asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(sleep->mutex);
    if (sleep->woken) co_return;
  }
  // Not woken by the clock, so the sleep was cancelled from outside: its entry is withdrawn and
  // the error is thrown, as the ordinary timer would do.
  clock::detail::withdraw(*ticket);
  throw boost::system::system_error(error ? error : asio::error::operation_aborted);
}

}  // namespace

// The clock is chosen once, when the sleep begins. A time already past completes without a delay
// on the ordinary timer.
Task<void> sleep_until(clock::SteadyPoint at) {
  auto executor = co_await asio::this_coro::executor;
  if (clock::detail::test_clock_in_place()) {
    co_await sleep_on_test_clock(std::move(executor), at);
    co_return;
  }
  asio::steady_timer timer(executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace melvra::core
