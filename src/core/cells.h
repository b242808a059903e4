// Process-wide cells: small typed wrappers around one value and its own lock.
// Each call holds the lock for one read, write or swap only; callbacks passed
// to `with` / `read` / `write` must not block or wait for the main thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace melvra::core {

// Set once, read many times; later sets are refused.
template <typename T>
class OnceCell {
 public:
  // True when this call stored the value.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      WriterLock lock(mutex_);
      value_.emplace(std::move(value));
      stored = true;
    });
    return stored;
  }
  // The value, or null before it was set. Once set, the value never
  // changes, so the pointer stays good after the lock is let go.
  const T* get() const {
    ReaderLock lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

 private:
  std::once_flag once_;
  mutable SharedMutex mutex_;  // orders readers after the one write
  std::optional<T> value_ MELVRA_GUARDED_BY(mutex_);
};

// A value made on its first use rather than at once. The first `get`, on
// whichever thread comes first, runs the maker while any other caller waits
// for it; later calls find the value. The maker is dropped once it has run,
// with whatever it holds. `settle` takes the place of the first use with a
// value that came another way, so the maker never runs. With T = void it is
// an action done once, on first use, unless settled first. The maker may
// block (its callers wait for it anyway), but must not wait for the main
// thread.
template <typename T>
class MadeOnFirstUse {
 public:
  explicit MadeOnFirstUse(std::function<T()> make) : make_(std::move(make)) {}
  MadeOnFirstUse(const MadeOnFirstUse&) = delete;
  MadeOnFirstUse& operator=(const MadeOnFirstUse&) = delete;

  // The value (nothing for void), made by the first call. A maker that
  // throws leaves it unmade: the next call tries again.
  decltype(auto) get() {
    std::call_once(once_, [this] {
      if constexpr (std::is_void_v<T>) {
        make_();
        value_.emplace();
      } else {
        value_.emplace(make_());
      }
      make_ = nullptr;
    });
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*value_);
  }
  // Settles the value from `args` unless it was made or settled already;
  // true when this call settled it.
  template <typename... Args>
  bool settle(Args&&... args) {
    bool settled = false;
    std::call_once(once_, [&] {
      value_.emplace(std::forward<Args>(args)...);
      make_ = nullptr;
      settled = true;
    });
    return settled;
  }

 private:
  struct Nothing {};

  std::once_flag once_;
  std::function<T()> make_;
  std::optional<std::conditional_t<std::is_void_v<T>, Nothing, T>> value_;
};

template <typename T>
class MutexCell {
 public:
  MutexCell() = default;
  explicit MutexCell(T value) : value_(std::move(value)) {}

  T get() const {
    MutexLock lock(mutex_);
    return value_;
  }
  void set(T value) {
    MutexLock lock(mutex_);
    value_ = std::move(value);
  }
  T swap(T value) {
    MutexLock lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  template <typename F>
  decltype(auto) with(F&& f) {
    MutexLock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable Mutex mutex_;
  T value_ MELVRA_GUARDED_BY(mutex_){};
};

template <typename T>
class RwCell {
 public:
  RwCell() = default;
  explicit RwCell(T value) : value_(std::move(value)) {}

  T get() const {
    ReaderLock lock(mutex_);
    return value_;
  }
  void set(T value) {
    WriterLock lock(mutex_);
    value_ = std::move(value);
  }
  T swap(T value) {
    WriterLock lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  template <typename F>
  decltype(auto) read(F&& f) const {
    ReaderLock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) write(F&& f) {
    WriterLock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable SharedMutex mutex_;
  T value_ MELVRA_GUARDED_BY(mutex_){};
};

}  // namespace melvra::core
