// Locks the thread-safety check can see (core/thread_annotations.h).
// libstdc++'s std::mutex and std::shared_mutex carry no attributes, so a
// member guarded by one could not be checked: these wrap them one to one,
// with the same cost and the same rules (not recursive; a shared lock for
// readers, an exclusive one for writers). Use them for every lock whose
// members are annotated:
//
//   mutable core::Mutex mutex_;
//   Value value_ MELVRA_GUARDED_BY(mutex_);
//   ... { core::MutexLock lock(mutex_); value_ = ...; }
//
// Mutex can be constinit (a static's lock is ready before any code runs).
// `native()` hands the standard mutex to what needs one (a condition
// variable); what is done with it is beyond the check.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace melvra::core {

class MELVRA_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() MELVRA_ACQUIRE() { mutex_.lock(); }
  void unlock() MELVRA_RELEASE() { mutex_.unlock(); }
  bool try_lock() MELVRA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class MELVRA_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() MELVRA_ACQUIRE() { mutex_.lock(); }
  void unlock() MELVRA_RELEASE() { mutex_.unlock(); }
  bool try_lock() MELVRA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lock_shared() MELVRA_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() MELVRA_RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool try_lock_shared() MELVRA_TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a lock exclusively for its own lifetime: a Mutex (MutexLock), or a
// SharedMutex for writing (WriterLock).
template <typename Lockable>
class MELVRA_SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(Lockable& mutex) MELVRA_ACQUIRE(mutex) : mutex_(mutex) { mutex.lock(); }
  ~ExclusiveLock() MELVRA_RELEASE() { mutex_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  Lockable& mutex_;
};
using MutexLock = ExclusiveLock<Mutex>;
using WriterLock = ExclusiveLock<SharedMutex>;

// Holds a SharedMutex for reading for its own lifetime.
class MELVRA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) MELVRA_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex.lock_shared(); }
  ~ReaderLock() MELVRA_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace melvra::core
