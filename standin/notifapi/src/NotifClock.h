// The time the session goes by: when something was last heard, when the next ping is due, how
// long a connection stayed up. The steady clock, read inline; a build of the session's sources
// for tests (QEM_NOTIF_TEST_CLOCK) takes it from the test instead, with the timers of a fake
// transport, so that backoff, pings and silence can be driven without waiting. The library
// itself is never built so.
#pragma once

#include <chrono>

namespace qem::notif {

using SessionClock = std::chrono::steady_clock;

#if defined(QEM_NOTIF_TEST_CLOCK)
SessionClock::time_point SessionNow();
#else
inline SessionClock::time_point SessionNow() {
  return SessionClock::now();
}
#endif

}  // namespace qem::notif
