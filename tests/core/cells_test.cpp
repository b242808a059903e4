#include "core/cells.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/clock.h"

namespace melvra::core {
namespace {

TEST(OnceCell, OnlyTheFirstSetIsKeptAcrossThreads) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&, i] {
      if (cell.set(i)) ++stored;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_FALSE(cell.set(99));
  EXPECT_NE(*cell.get(), 99);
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
