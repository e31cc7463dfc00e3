#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "NotifWatch.h"

namespace qem::notif {
namespace {

// libstdc++'s steady_clock is CLOCK_MONOTONIC, which the timer is set on.
itimerspec AbsoluteSetting(Watch::Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // An all-zero setting would cancel the timer: the earliest time that sets it is 1 ns.
  const std::int64_t count = ns.count() > 0 ? ns.count() : 1;
  itimerspec setting{};
  setting.it_value.tv_sec = static_cast<time_t>(count / 1000000000);
  setting.it_value.tv_nsec = static_cast<long>(count % 1000000000);
  return setting;
}

}  // namespace

Watch::Watch() : _Fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

Watch::~Watch() {
  if (_Fd >= 0) close(_Fd);
}

bool Watch::Ok() const {
  return _Fd >= 0;
}

void Watch::SetAt(Clock::time_point at) {
  const itimerspec setting = AbsoluteSetting(at);
  timerfd_settime(_Fd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void Watch::SetOff() {
  SetAt(Clock::time_point{});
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
