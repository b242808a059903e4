#include "core/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <latch>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include "support/eventually.h"
#include "support/temp_home.h"

namespace melvra::core {
namespace {

std::size_t current_stack_size() {
  pthread_attr_t attributes;
  ::pthread_getattr_np(::pthread_self(), &attributes);
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attributes, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
}

TEST(Runtime, StartUpShapeTwoWorkersWithTwoMebibyteStacks) {
  auto runtime = Runtime::create({.workers = 2, .stack_size = 2 * 1024 * 1024});
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ((*runtime)->worker_count(), 2U);
  const auto seen = (*runtime)->block_on([]() -> Task<std::pair<std::size_t, bool>> {
    co_await sleep_for(std::chrono::milliseconds(1));  // the timer driver works
    co_return std::pair{current_stack_size(), true};
  }());
  // glibc may hand out a cached stack larger than asked for, never a smaller one.
  EXPECT_GE(seen.first, 2U * 1024 * 1024);
  EXPECT_TRUE(seen.second);
}

// On a test clock the runtime's sleeps wake when a test moves the clock to
// them and not before, a sleep already due goes on at once, and an aborted
// one leaves the clock as a timer's wait would end.
TEST(TestClock, SleepsWakeWhenTheClockIsMovedToThem) {
  using namespace std::chrono_literals;
  auto runtime = Runtime::create({.workers = 1});
  ASSERT_TRUE(runtime);
  clock::TestClock clock;
  const auto start = clock::steady_now();
  EXPECT_EQ(start, clock.now());

  std::promise<clock::SteadyPoint> woke;
  (*runtime)->spawn([&]() -> Task<void> {
    co_await sleep_for(2s);
    woke.set_value(clock::steady_now());
  });
  ASSERT_TRUE(clock.wait_until_sleeping(1));
  clock.advance(2s - 1ms);
  EXPECT_EQ(clock.sleeping(), 1U) << "not due yet";
  clock.advance(1ms);
  EXPECT_EQ(woke.get_future().get(), start + 2s);
  EXPECT_EQ(clock.sleeping(), 0U);

  // Due already: no advance needed.
  (*runtime)->block_on(sleep_until(clock.now() - 1s));

  asio::cancellation_signal abort;
  std::promise<std::exception_ptr> ended;
  asio::co_spawn((*runtime)->io(), sleep_for(10s),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr error) { ended.set_value(error); }));
  ASSERT_TRUE(clock.wait_until_sleeping(1));
  asio::post((*runtime)->io(), [&] { abort.emit(asio::cancellation_type::terminal); });
  const std::exception_ptr error = ended.get_future().get();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& aborted) {
    EXPECT_EQ(aborted.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(clock.sleeping(), 0U);
  EXPECT_EQ(clock::steady_now(), start + 2s);
}

TEST(Runtime, PanicInATaskEndsThatTaskOnlyAndIsLogged) {
  test::TempHome home;
  auto runtime = Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  (*runtime)->spawn([]() -> Task<void> {
    crash::panic("task blew up");
    co_return;
  });
  (*runtime)->spawn([]() -> Task<void> {
    throw std::runtime_error("plain exception");
    co_return;
  });
  const int value = (*runtime)->block_on([]() -> Task<int> { co_return 41 + 1; }());
  EXPECT_EQ(value, 42) << "the runtime goes on after a task failed";
  // The failing tasks run on the other worker; wait for both entries.
  std::string log;
  (void)test::eventually(
      [&] {
        log = test::read_file(home.data_dir() / "crash.log");
        return log.find("plain exception") != std::string::npos && log.find("task blew up") != std::string::npos;
      },
      std::chrono::seconds(20));
  (*runtime)->shutdown();
  EXPECT_NE(log.find("panic at "), std::string::npos);
  EXPECT_NE(log.find(": task blew up\nbacktrace:\n"), std::string::npos);
  EXPECT_NE(log.find("panic at unknown location: plain exception\n"), std::string::npos);
}

TEST(Runtime, BlockOnRethrowsTheTaskFailure) {
  auto runtime = Runtime::create({.workers = 1});
  ASSERT_TRUE(runtime);
  EXPECT_THROW((*runtime)->block_on([]() -> Task<int> {
    throw std::runtime_error("no");
    co_return 1;
  }()),
               std::runtime_error);
}

// What a lane runs stays on its one thread; each lane has its own, apart
// from the workers.
TEST(Runtime, EachLaneRunsItsWorkOnOneThreadOfItsOwn) {
  auto runtime = Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  ASSERT_TRUE((*runtime)->start_lanes());
  ASSERT_TRUE((*runtime)->start_lanes()) << "a second call only reports";
  ASSERT_EQ((*runtime)->lane_count(), 2U);

  const auto thread_of = [&](asio::io_context& loop) {
    std::promise<std::thread::id> seen;
    asio::post(loop, [&seen] { seen.set_value(std::this_thread::get_id()); });
    return seen.get_future().get();
  };
  const auto first = thread_of((*runtime)->lane(0));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(thread_of((*runtime)->lane(0)), first);
  EXPECT_EQ(thread_of((*runtime)->lane(2)), first) << "lanes repeat";
  EXPECT_NE(thread_of((*runtime)->lane(1)), first);
  const auto worker = (*runtime)->block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(worker, first);
}

// Handlers left on one loop may hold what belongs to another (a connection
// on a lane holds a client whose timer is on the workers' loop): the runtime
// goes without touching a loop that is already gone.
TEST(Runtime, WorkLeftOnTheLoopsGoesWithTheRuntime) {
  auto runtime = Runtime::create({.workers = 1});
  ASSERT_TRUE(runtime);
  ASSERT_TRUE((*runtime)->start_lanes());
  auto& lane = (*runtime)->lane(0);
  auto timer = std::make_shared<asio::steady_timer>((*runtime)->io(), std::chrono::hours(1));
  auto lane_timer = std::make_shared<asio::steady_timer>(lane, std::chrono::hours(1));
  lane_timer->async_wait([timer](const boost::system::error_code&) {});
  timer->async_wait([lane_timer](const boost::system::error_code&) {});
  timer.reset();
  lane_timer.reset();
  runtime->reset();  // under ASan, a timer that outlived its loop shows here
}

TEST(BlockingPool, JobsRunOnTheirOwnThreadsAndResumeTheTask) {
  test::TempHome home;  // the panicking job writes a crash log
  auto runtime = Runtime::create({.workers = 1});
  ASSERT_TRUE(runtime);
  auto& pool = (*runtime)->blocking();
  const auto results = (*runtime)->block_on([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    const auto worker = std::this_thread::get_id();
    auto value = co_await run_blocking(pool, [worker] {
      return std::this_thread::get_id() != worker ? std::string("other thread") : std::string("same thread");
    });
    out.push_back(value.value_or("error"));
    auto nothing = co_await run_blocking(pool, [] {});
    out.push_back(nothing ? "void ok" : nothing.error());
    auto failed = co_await run_blocking(pool, []() -> int { crash::panic("job failed"); });
    out.push_back(failed ? "unexpected value" : failed.error());
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"other thread", "void ok", "blocking job panicked: job failed"}));
}

TEST(BlockingPool, StartsAThreadPerWaitingJob) {
  // Each job waits for all the others: this only finishes if they run at once.
  BlockingPool pool(8);
  constexpr int kJobs = 4;
  std::latch all_running(kJobs);
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all_running.arrive_and_wait();
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_GE(pool.thread_count(), 1U);
}

}  // namespace
}  // namespace melvra::core
