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

void Watch::SetEvery(std::chrono::nanoseconds period) {
  // The first due time is relative, negative, in units of 100 ns; the period is in whole
  // milliseconds, at least one.
  const std::int64_t ns = period.count() > 0 ? period.count() : 1;
  const std::int64_t ms = (ns + 999999) / 1000000;
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10000;
  SetWaitableTimer(_Handle, &due, static_cast<LONG>(ms), nullptr, nullptr, FALSE);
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
