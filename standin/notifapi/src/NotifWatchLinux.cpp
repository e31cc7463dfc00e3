#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "NotifWatch.h"

namespace qem::notif {
namespace {

timespec FromNanos(std::int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}

}  // namespace

Watch::Watch() : _Fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

Watch::~Watch() {
  if (_Fd >= 0) close(_Fd);
}

bool Watch::Ok() const {
  return _Fd >= 0;
}

void Watch::SetEvery(std::chrono::nanoseconds period) {
  const std::int64_t ns = period.count() > 0 ? period.count() : 1;
  itimerspec setting{};
  setting.it_value = FromNanos(ns);
  setting.it_interval = FromNanos(ns);
  timerfd_settime(_Fd, 0, &setting, nullptr);
}

void Watch::SetOff() {
  // Absolute, at the clock's first nanosecond: passed already. An all-zero setting would
  // cancel the timer instead.
  itimerspec setting{};
  setting.it_value.tv_nsec = 1;
  timerfd_settime(_Fd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void Watch::Cancel() {
  // Setting the timer anew also forgets that it went off unread.
  const itimerspec none{};
  timerfd_settime(_Fd, 0, &none, nullptr);
}

void Watch::Wait() {
  std::uint64_t expirations = 0;
  // A read that a signal interrupts returns early; the caller looks again in any case.
  (void)!read(_Fd, &expirations, sizeof expirations);
}

}  // namespace qem::notif
