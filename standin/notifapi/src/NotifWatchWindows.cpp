#include <windows.h>

#include <cstdint>

#include "NotifWatch.h"

namespace qem::notif {

// A synchronization timer: a wait that sees it signalled resets it.
Watch::Watch() : _Handle(CreateWaitableTimerW(nullptr, FALSE, nullptr)) {}

Watch::~Watch() {
  if (_Handle != nullptr) CloseHandle(_Handle);
}

bool Watch::Ok() const {
  return _Handle != nullptr;
}

void Watch::SetAt(Clock::time_point at) {
  // Waitable timers take a relative due time, negative, in units of 100 ns; 0 is due at once.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now());
  const std::int64_t units = left.count() > 0 ? (left.count() + 99) / 100 : 0;
  LARGE_INTEGER due;
  due.QuadPart = -units;
  SetWaitableTimer(_Handle, &due, 0, nullptr, nullptr, FALSE);
}

void Watch::SetOff() {
  LARGE_INTEGER due;
  due.QuadPart = 0;
  SetWaitableTimer(_Handle, &due, 0, nullptr, nullptr, FALSE);
}

void Watch::Cancel() {
  // Leaves a timer that has gone off signalled: the waiter then returns early and looks again.
  CancelWaitableTimer(_Handle);
}

void Watch::Wait() {
  WaitForSingleObject(_Handle, INFINITE);
}

}  // namespace qem::notif
