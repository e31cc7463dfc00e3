// Waiting in a test for a condition that another thread or process brings about: polled, with a
// bound that only a failing test reaches. A test waits for what it asserts, never for a fixed
// time.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace zor_test {

// Long enough for a loaded two-core machine under a sanitizer, or under wine; only a failing test
// waits it out.
#if defined(_WIN32)
constexpr std::chrono::milliseconds kWait{15000};
#else
constexpr std::chrono::milliseconds kWait{10000};
#endif

// How often a condition is looked at again: short beside anything a test waits for.
constexpr std::chrono::milliseconds kPollInterval{2};

// True once `done()` is, false when `timeout` passed first. `done` is called on this thread.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = kWait,
               std::chrono::milliseconds poll = kPollInterval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Takes `lock` within `limit`, by polling: ThreadSanitizer does not follow the timed waits of
// std::timed_mutex.
inline bool LockWithin(std::mutex& lock, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return lock.try_lock(); }, limit, std::chrono::milliseconds(1));
}

}  // namespace zor_test
