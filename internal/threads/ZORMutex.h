// Locks that clang's thread-safety analysis can check (-Wthread-safety, the `clang` preset):
// state marked ZOR_GUARDED_BY(lock) may be touched only with that lock held, functions marked
// ZOR_REQUIRES(lock) only be called with it held, and the compiler says where that is not so.
// Other compilers see plain std::mutex and std::unique_lock.
//
// Where two locks nest, the inner one declares it (ZOR_ACQUIRED_AFTER the outer), and the clang
// build checks the order (-Wthread-safety-beta).
//
// In a build with assertions (no NDEBUG), a Mutex also knows which thread holds it, so that
// AssertHeld checks at run time what it tells the analysis. A release build keeps nothing more
// than the std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if !defined(NDEBUG)
#include <atomic>
#include <cassert>
#include <cstddef>
#include <functional>
#include <thread>
#endif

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
#define ZOR_ACQUIRED_AFTER(...) ZOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZOR_ACQUIRED_BEFORE(...) ZOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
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

  void lock() ZOR_ACQUIRE() {
    _Mutex.lock();
    Taken();
  }
  void unlock() ZOR_RELEASE() {
    Leaving();
    _Mutex.unlock();
  }
  bool try_lock() ZOR_TRY_ACQUIRE(true) {
    if (!_Mutex.try_lock()) return false;
    Taken();
    return true;
  }

  // Tells the analysis that the calling thread holds this mutex, where it cannot see that
  // itself: a lock taken through another name for the same object (one object's mutex reached
  // through another that shares it). With assertions, fails when the calling thread does not
  // hold this very mutex: when the other name is in fact another object.
  void AssertHeld() const ZOR_ASSERT_CAPABILITY(this) {
#if !defined(NDEBUG)
    assert(HeldByThisThread() && "AssertHeld: this thread does not hold the mutex");
#endif
  }

#if !defined(NDEBUG)
  bool HeldByThisThread() const {
    return _Owner.load(std::memory_order_relaxed) == ThisThread();
  }
#endif

 private:
  friend class Lock;

#if !defined(NDEBUG)
  // The holder's thread as a number (a std::thread::id cannot be constant-initialised, and a
  // mutex of static storage must be), the same in every library of the process. Two threads
  // that share a number could only make the check pass where it should fail, never the reverse.
  static std::size_t ThisThread() {
    return std::hash<std::thread::id>()(std::this_thread::get_id());
  }
  // Only the holder writes the owner, while it holds the mutex: a thread that reads its own
  // number there holds it. Relaxed is enough for that.
  void Taken() {
    _Owner.store(ThisThread(), std::memory_order_relaxed);
  }
  void Leaving() {
    _Owner.store(0, std::memory_order_relaxed);
  }
#else
  void Taken() {}
  void Leaving() {}
#endif

  std::mutex _Mutex;
#if !defined(NDEBUG)
  std::atomic<std::size_t> _Owner{0};  // 0: nobody
#endif
};

// Holds the mutex for its scope; waits on a condition variable with it, as std::unique_lock does.
class ZOR_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ZOR_ACQUIRE(mutex) : _Owned(mutex), _Lock(mutex._Mutex) {
    _Owned.Taken();
  }
  ~Lock() ZOR_RELEASE() {
    if (_Lock.owns_lock()) _Owned.Leaving();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Lets the mutex go for a stretch that must not hold it (a join, a call out), and takes it
  // again; the destructor releases it only when it is held.
  void Unlock() ZOR_RELEASE() {
    _Owned.Leaving();
    _Lock.unlock();
  }
  void Relock() ZOR_ACQUIRE() {
    _Lock.lock();
    _Owned.Taken();
  }

  // The analysis cannot follow a wait's unlock and relock; the lock is held again on return.
  // Without a predicate, for a caller that looks again at what it waits for on every return.
  // The predicate forms are the standard loops, written out so that the mutex's holder is
  // known while `done` runs.
  void Wait(std::condition_variable& cv) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    _Owned.Leaving();
    cv.wait(_Lock);
    _Owned.Taken();
  }
  template <class TimePoint>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const TimePoint& deadline) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    _Owned.Leaving();
    const std::cv_status status = cv.wait_until(_Lock, deadline);
    _Owned.Taken();
    return status;
  }
  template <class Predicate>
  void Wait(std::condition_variable& cv, Predicate done) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(cv);
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
               Predicate done) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(cv, std::chrono::steady_clock::now() + timeout, std::move(done));
  }
  template <class TimePoint, class Predicate>
  bool WaitUntil(std::condition_variable& cv, const TimePoint& deadline,
                 Predicate done) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      if (WaitUntil(cv, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }

 private:
  Mutex& _Owned;
  std::unique_lock<std::mutex> _Lock;
};

}  // namespace zor
