// The task runtime: Asio worker threads for tasks and timers, and a blocking
// pool for work that would hold up a worker (file copies, child processes,
// database reads).
//
// The program runs two of them, for two lifetimes:
// - The start-up runtime (two workers), made by process start before the
//   app exists and ended after its loop. It carries what the assembly builds
//   before the app and what must outlive the app's own tasks: the stream
//   server (its listener must be bound before the build, since the set-up
//   hook hands its port to the pages, and its upstream client), the sockets
//   and timers of the backend client's transfers, and the stop signals.
// - The app's runtime (two workers), made on first use by the
//   app handle. It runs what the app starts: the commands' tasks and their
//   blocking jobs, the set-up tasks, the realtime session. It ends with the
//   app's loop, and dropping its queued tasks lets go of the app handles
//   they hold.
// A task awaiting a client of the start-up runtime is resumed on its own
// executor: a command's task stays on the app's runtime while the transfer
// progresses on the start-up runtime. The backend client is the exception:
// it runs on a thread of its own and resumes its callers there, until their
// next wait for anything else.
//
// Beside its workers, which share one loop, a runtime can run lanes: one
// loop per worker, each on a thread of its own. What runs on a lane stays on
// that thread, so work that hands itself back and forth (the stream proxy's
// page connections and the upstream transfers they start) does so with no
// lock taken by another thread and no other thread woken. Lanes start on
// the first `start_lanes` and stop with the workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/crash.h"
#include "core/thread.h"

namespace melvra::core {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// Threads started on demand up to a limit; an idle thread ends after a while.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        std::size_t stack_size = kDefaultThreadStack);
  ~BlockingPool();  // finish()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs what is queued, then waits for every thread; later jobs are refused.
  void finish();
  // False when the pool is shutting down or no thread could be started.
  bool submit(Job job);
  std::size_t thread_count() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::size_t max_threads_;
  std::chrono::milliseconds keep_alive_;
  std::size_t stack_size_;
};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per processor
    std::size_t stack_size = kDefaultThreadStack;
  };

  // The error text tells why the runtime could not be built.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts one lane per worker, once; later calls only report how that went.
  // The error is the system's when a lane's thread could not be started.
  std::expected<void, std::string> start_lanes();
  // Lane `index` (any number; lanes repeat). Only after start_lanes succeeded.
  asio::io_context& lane(std::size_t index) { return lanes_[index % lanes_.size()]->io; }
  std::size_t lane_count() const { return lanes_.size(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Starts a task. Nothing waits for it; a panic or exception that escapes it
  // is logged and ends that task alone.
  template <typename Factory>
  void spawn(Factory&& factory) {
    asio::co_spawn(io_, std::forward<Factory>(factory), [](std::exception_ptr error) {
      crash::report_escaped(error);
    });
  }

  // Runs a task to completion from a thread outside the runtime and returns
  // its value; a panic or exception of the task is rethrown here.
  template <typename T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr error) {
        if (error) promise.set_exception(error); else promise.set_value();
      });
    } else {
      asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr error, T value) {
        if (error) promise.set_exception(error); else promise.set_value(std::move(value));
      });
    }
    return future.get();
  }

  // Stops the workers and joins them. Called by the destructor.
  void shutdown();

 private:
  Runtime() = default;
  void shutdown_lanes();

  // A loop that can drop the handlers it holds before it goes: what they
  // hold may belong to another loop of the runtime.
  class Loop : public asio::io_context {
   public:
    using io_context::io_context;
    void drop_handlers() { shutdown(); }
  };
  struct Lane {
    Loop io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    Thread thread;
  };

  Loop io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<Thread> workers_;
  std::size_t stack_size_ = kDefaultThreadStack;
  std::once_flag lanes_once_;
  std::expected<void, std::string> lanes_started_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  BlockingPool blocking_;
};

// Runs `job` on the blocking pool and resumes the awaiting task on its own
// executor with the job's value. A job that panics or throws gives an error
// text instead, as does a pool that is shutting down.
template <typename F>
auto run_blocking(BlockingPool& pool, F job) -> Task<std::expected<std::invoke_result_t<F>, std::string>> {
  // Not a coroutine itself: it hands back the awaitable of the initiation, so
  // no temporaries live across a suspension point here.
  using Value = std::invoke_result_t<F>;
  using Result = std::expected<Value, std::string>;
  auto initiation = [&pool](auto handler, F body) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto finish = [handler = std::move(handler), work = std::move(work)](Result result) mutable {
      asio::post(work.get_executor(), [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    };
    auto shared_finish = std::make_shared<decltype(finish)>(std::move(finish));
    const bool queued = pool.submit([shared_finish, body = std::move(body)]() mutable {
      Result result = [&]() -> Result {
        try {
          if constexpr (std::is_void_v<Value>) {
            body();
            return {};
          } else {
            return body();
          }
        } catch (...) {
          crash::report_escaped(std::current_exception());
          const auto text = crash::payload_text(std::current_exception());
          return std::unexpected("blocking job panicked: " + text.value_or("unknown panic payload"));
        }
      }();
      (*shared_finish)(std::move(result));
    });
    if (!queued) (*shared_finish)(std::unexpected(std::string("blocking pool is shutting down")));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiation),
                                                                             asio::use_awaitable, std::move(job));
}

// Completes once the steady clock (core/clock.h: real time, or a test clock
// that a test moves) reaches `at`; a task aborted meanwhile ends its sleep
// with operation_aborted, as with an Asio timer.
Task<void> sleep_until(clock::SteadyPoint at);

inline Task<void> sleep_for(clock::SteadyDuration duration) { co_await sleep_until(clock::steady_now() + duration); }

}  // namespace melvra::core
