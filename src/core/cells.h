// Process-wide cells: small typed wrappers around one value and its own lock.
// Each call holds the lock for one read, write or swap only; callbacks passed
// to `with` / `read` / `write` must not block or wait for the main thread.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace melvra::core {

// Set once, read many times; later sets are refused.
template <typename T>
class OnceCell {
 public:
  // True when this call stored the value.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      stored = true;
    });
    return stored;
  }
  // The value, or null before it was set.
  const T* get() const {
    std::shared_lock lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::optional<T> value_;
  mutable std::shared_mutex mutex_;  // orders readers after the one write
};

template <typename T>
class MutexCell {
 public:
  MutexCell() = default;
  explicit MutexCell(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T swap(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <typename T>
class RwCell {
 public:
  RwCell() = default;
  explicit RwCell(T value) : value_(std::move(value)) {}

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  T swap(T value) {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace melvra::core
