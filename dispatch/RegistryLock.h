// Inside the dispatch library: the lock of the callback registry's table.
//
// Every section under it is a handful of loads and stores (a lookup, an entry's count, a table
// or list edit), and a notification takes it once. A std::mutex costs two atomic
// read-modify-writes and two calls into the C library per section; this lock costs one exchange
// to take and one plain store to let go. A thread that finds it taken spins briefly on a read,
// then yields its processor, so that a holder that was preempted gets to run.
//
// Waiting for a condition is not done under this lock: the registry has a std::mutex and a
// condition variable of its own for that.
#pragma once

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif

#include "ZORMutex.h"

namespace zor_dispatch {

class ZOR_CAPABILITY("mutex") RegistryLock {
 public:
  RegistryLock() = default;
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  void lock() ZOR_ACQUIRE() {
    while (_Held.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; _Held.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpins) {
          Pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() ZOR_RELEASE() { _Held.store(false, std::memory_order_release); }

  // Tells the analysis that the calling thread holds this lock where it cannot see that itself
  // (a lambda run under it). Checks nothing at run time.
  void AssertHeld() const ZOR_ASSERT_CAPABILITY(this) {}

 private:
  static constexpr int kSpins = 100;

  static void Pause() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    _mm_pause();
#endif
  }

  std::atomic<bool> _Held{false};
};

// Holds a RegistryLock for its scope.
class ZOR_SCOPED_CAPABILITY RegistryGuard {
 public:
  explicit RegistryGuard(RegistryLock& lock) ZOR_ACQUIRE(lock) : _Lock(lock) { _Lock.lock(); }
  ~RegistryGuard() ZOR_RELEASE() { _Lock.unlock(); }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;

 private:
  RegistryLock& _Lock;
};

}  // namespace zor_dispatch
