// Thread rules the compiler checks. Under clang these expand to its
// thread-safety attributes, which `-Wthread-safety` enforces (CI runs it over
// the annotated files: scripts/check-threads); under g++ they expand to
// nothing.
//
//   class Counter {
//    public:
//     void add() MELVRA_EXCLUDES(mutex_) {
//       core::MutexLock lock(mutex_);
//       ++count_;                        // fine: the lock is held
//     }
//     int peek() const { return count_; }  // refused: reads count_ unlocked
//    private:
//     mutable core::Mutex mutex_;        // core/mutex.h: std::mutex carries no attributes
//     int count_ MELVRA_GUARDED_BY(mutex_) = 0;
//   };
//
// A capability is a lock type (MELVRA_CAPABILITY), a scoped lock holds one
// for its lifetime (MELVRA_SCOPED_CAPABILITY). GUARDED_BY says a member is
// touched only with that lock held (PT_GUARDED_BY: what a pointer member
// points to); REQUIRES that a function is called with it held (exclusively;
// the _SHARED form: at least for reading); EXCLUDES that it takes the lock
// itself, so the caller must not hold it; ACQUIRE/RELEASE that a function
// takes or lets go of it. NO_THREAD_SAFETY_ANALYSIS turns the check off for
// one function, where the rule is real but beyond what the analysis follows:
// say why next to it.
#pragma once

#if defined(__clang__)
#define MELVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MELVRA_THREAD_ANNOTATION(x)
#endif

#define MELVRA_CAPABILITY(name) MELVRA_THREAD_ANNOTATION(capability(name))
#define MELVRA_SCOPED_CAPABILITY MELVRA_THREAD_ANNOTATION(scoped_lockable)
#define MELVRA_GUARDED_BY(x) MELVRA_THREAD_ANNOTATION(guarded_by(x))
#define MELVRA_PT_GUARDED_BY(x) MELVRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define MELVRA_REQUIRES(...) MELVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MELVRA_REQUIRES_SHARED(...) MELVRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define MELVRA_ACQUIRE(...) MELVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MELVRA_ACQUIRE_SHARED(...) MELVRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MELVRA_TRY_ACQUIRE(...) MELVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MELVRA_TRY_ACQUIRE_SHARED(...) MELVRA_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define MELVRA_RELEASE(...) MELVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MELVRA_RELEASE_SHARED(...) MELVRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MELVRA_RELEASE_GENERIC(...) MELVRA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define MELVRA_EXCLUDES(...) MELVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MELVRA_RETURN_CAPABILITY(x) MELVRA_THREAD_ANNOTATION(lock_returned(x))
#define MELVRA_NO_THREAD_SAFETY_ANALYSIS MELVRA_THREAD_ANNOTATION(no_thread_safety_analysis)
