// A guarded member read without its lock: scripts/check-threads must refuse
// this file (tests/scripts/check_threads_test.sh), at the marked line only.
#include "core/cells.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace {

class Counter {
 public:
  void add() MELVRA_EXCLUDES(mutex_) {
    melvra::core::MutexLock lock(mutex_);
    ++count_;
  }
  int peek() const { return count_; }  // broken: no lock

 private:
  mutable melvra::core::Mutex mutex_;
  int count_ MELVRA_GUARDED_BY(mutex_) = 0;
};

}  // namespace

int use() {
  Counter counter;
  counter.add();
  melvra::core::MutexCell<int> cell;
  cell.with([](int& value) { ++value; });
  return counter.peek() + cell.get();
}
