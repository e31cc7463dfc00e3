// An alarm that one thread sleeps on and any thread sets ticking, cancels or sets off at once:
// a kernel timer (a timerfd on Linux, a waitable timer on Windows), so that setting it wakes
// nobody until it is due. The delivery (NotifDelivery.h) keeps it ticking while handlers are
// being called on the loop's thread, to learn that one has run long without a system call for
// every handler that returns in time. One source file per system (NotifWatchLinux.cpp,
// NotifWatchWindows.cpp).
#pragma once

#include <chrono>

namespace qem::notif {

class Watch {
 public:
  using Clock = std::chrono::steady_clock;

  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // False when the system gave no timer: nothing else may be called then.
  bool Ok() const;
  // Any thread: goes off every `period` from now on, first one period from now, replacing the
  // last setting. `period` is at least a millisecond.
  void SetEvery(std::chrono::nanoseconds period);
  // Any thread: goes off at once, once, replacing the last setting.
  void SetOff();
  // Any thread: a setting that has not gone off yet never will.
  void Cancel();
  // One thread at a time: returns once the alarm has gone off since the last Wait returned
  // (at once if it has already). May return early, rarely: the caller looks again.
  void Wait();

 private:
#if defined(_WIN32)
  void* _Handle = nullptr;
#else
  int _Fd = -1;
#endif
};

}  // namespace qem::notif
