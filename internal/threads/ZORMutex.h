// Locks that clang's thread-safety analysis can check (-Wthread-safety, the `clang` preset):
// state marked ZOR_GUARDED_BY(lock) may be touched only with that lock held, functions marked
// ZOR_REQUIRES(lock) only be called with it held, and the compiler says where that is not so.
// Other compilers see plain std::mutex and std::unique_lock.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOR_THREAD_ANNOTATION(x)
#endif

#define ZOR_CAPABILITY(name) ZOR_THREAD_ANNOTATION(capability(name))
#define ZOR_SCOPED_CAPABILITY ZOR_THREAD_ANNOTATION(scoped_lockable)
#define ZOR_GUARDED_BY(lock) ZOR_THREAD_ANNOTATION(guarded_by(lock))
#define ZOR_PT_GUARDED_BY(lock) ZOR_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ZOR_REQUIRES(...) ZOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZOR_EXCLUDES(...) ZOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZOR_ACQUIRE(...) ZOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZOR_RELEASE(...) ZOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZOR_TRY_ACQUIRE(...) ZOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZOR_ASSERT_CAPABILITY(x) ZOR_THREAD_ANNOTATION(assert_capability(x))
#define ZOR_RETURN_CAPABILITY(x) ZOR_THREAD_ANNOTATION(lock_returned(x))
#define ZOR_NO_THREAD_SAFETY_ANALYSIS ZOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zor {

class ZOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZOR_ACQUIRE() { _Mutex.lock(); }
  void unlock() ZOR_RELEASE() { _Mutex.unlock(); }
  bool try_lock() ZOR_TRY_ACQUIRE(true) { return _Mutex.try_lock(); }

  // Tells the analysis that the calling thread holds this mutex, where it cannot see that
  // itself: a lock taken through another name for the same object (one object's mutex reached
  // through another that shares it). Checks nothing at run time.
  void AssertHeld() const ZOR_ASSERT_CAPABILITY(this) {}

  // For std::condition_variable, which waits on the mutex itself.
  std::mutex& native() ZOR_RETURN_CAPABILITY(this) { return _Mutex; }

 private:
  std::mutex _Mutex;
};

// Holds the mutex for its scope; waits on a condition variable with it, as std::unique_lock does.
class ZOR_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ZOR_ACQUIRE(mutex) : _Lock(mutex.native()) {}
  ~Lock() ZOR_RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Lets the mutex go for a stretch that must not hold it (a join, a call out), and takes it
  // again; the destructor releases it only when it is held.
  void Unlock() ZOR_RELEASE() { _Lock.unlock(); }
  void Relock() ZOR_ACQUIRE() { _Lock.lock(); }

  // The analysis cannot follow a wait's unlock and relock; the lock is held again on return.
  // Without a predicate, for a caller that looks again at what it waits for on every return.
  void Wait(std::condition_variable& cv) ZOR_NO_THREAD_SAFETY_ANALYSIS { cv.wait(_Lock); }
  template <class TimePoint>
  void WaitUntil(std::condition_variable& cv,
                 const TimePoint& deadline) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    cv.wait_until(_Lock, deadline);
  }
  template <class Predicate>
  void Wait(std::condition_variable& cv, Predicate done) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(_Lock, done);
  }
  template <class Duration, class Predicate>
  bool WaitFor(std::condition_variable& cv, const Duration& timeout,
               Predicate done) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(_Lock, timeout, done);
  }
  template <class TimePoint, class Predicate>
  bool WaitUntil(std::condition_variable& cv, const TimePoint& deadline,
                 Predicate done) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(_Lock, deadline, done);
  }

 private:
  std::unique_lock<std::mutex> _Lock;
};

}  // namespace zor
