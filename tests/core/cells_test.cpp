#include "core/cells.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace melvra::core {
namespace {

// Readers race the setters: each sees nothing or a whole value set once
// (a thread sanitizer run catches a set that writes past the readers' lock).
TEST(OnceCell, OnlyTheFirstSetIsKeptAcrossThreads) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  std::atomic<int> torn{0};
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&] {
      const int* seen = nullptr;
      while (seen == nullptr) seen = cell.get();
      if (*seen < 1 || *seen > 8) ++torn;
    });
    threads.emplace_back([&, i] {
      if (cell.set(i)) ++stored;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stored.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_FALSE(cell.set(99));
  EXPECT_NE(*cell.get(), 99);
}

// Racing first callers share one making; what the maker held goes with it.
TEST(MadeOnFirstUse, IsMadeOnceByTheFirstCallerAndDropsItsMaker) {
  auto held = std::make_shared<int>(6);
  const std::weak_ptr<int> watch = held;
  std::atomic<int> makes{0};
  MadeOnFirstUse<std::vector<int>> value([&makes, held = std::move(held)] {
    ++makes;
    std::this_thread::yield();  // let other callers arrive while it is made
    return std::vector<int>(static_cast<std::size_t>(*held), 7);
  });
  EXPECT_EQ(makes.load(), 0);
  std::vector<std::thread> threads;
  std::vector<const std::vector<int>*> seen(8);
  for (auto& one : seen) threads.emplace_back([&value, &one] { one = &value.get(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(makes.load(), 1);
  for (const auto* one : seen) EXPECT_EQ(one, &value.get());
  EXPECT_EQ(value.get(), std::vector<int>(6, 7));
  EXPECT_TRUE(watch.expired()) << "the maker and its captures are dropped once used";
  EXPECT_FALSE(value.settle(std::vector<int>{1}));
  EXPECT_EQ(value.get().size(), 6U);
}

// Settled before its first use, the maker never runs; a maker that throws
// leaves the value to the next caller.
TEST(MadeOnFirstUse, ASettledValueIsNeverMadeAndAThrowingMakerIsRetried) {
  int makes = 0;
  MadeOnFirstUse<void> action([&makes] { ++makes; });
  EXPECT_TRUE(action.settle());
  EXPECT_FALSE(action.settle());
  action.get();
  EXPECT_EQ(makes, 0);

  MadeOnFirstUse<int> flaky([&makes]() -> int {
    if (++makes == 1) throw std::runtime_error("first try");
    return 42;
  });
  EXPECT_THROW((void)flaky.get(), std::runtime_error);
  EXPECT_EQ(flaky.get(), 42);
  EXPECT_EQ(makes, 2);
}

TEST(Cells, MutexAndReaderWriterCellsKeepEveryUpdate) {
  MutexCell<int> counter;
  RwCell<std::vector<int>> list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        counter.with([](int& value) { ++value; });
        if (i % 100 == 0) list.write([t](std::vector<int>& v) { v.push_back(t); });
        (void)list.read([](const std::vector<int>& v) { return v.size(); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.get(), 4000);
  EXPECT_EQ(list.get().size(), 40U);
  EXPECT_EQ(counter.swap(5), 4000);
  EXPECT_EQ(counter.get(), 5);
}

TEST(Clock, OverridesNestAndRestore) {
  using namespace std::chrono;
  const auto fixed = clock::TimePoint(seconds(1'700'000'000));
  {
    clock::Override outer([&] { return fixed; });
    EXPECT_EQ(clock::now(), fixed);
    {
      clock::Override inner([&] { return fixed + hours(1); });
      EXPECT_EQ(clock::now(), fixed + hours(1));
    }
    EXPECT_EQ(clock::now(), fixed);
  }
  EXPECT_GT(clock::now(), fixed + hours(24 * 365));  // the real clock again
}

}  // namespace
}  // namespace melvra::core
