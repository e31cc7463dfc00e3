// The reconnection policy driven by time points of the test's choosing: the ceilings double up
// to the cap, each delay stays under its ceiling, and the backoff starts over only after a
// connection that stayed up long enough.
#include "NotifReconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qem::notif::ReconnectPolicy;
using Clock = ReconnectPolicy::Clock;

// Draws `count` delays and returns the ceiling that each was drawn under, checking the delay.
std::vector<long long> Ceilings(ReconnectPolicy& policy, int count) {
  std::vector<long long> ceilings;
  for (int i = 0; i < count; ++i) {
    const auto ceiling = policy.Ceiling();
    const auto delay = policy.NextDelay();
    EXPECT_GE(delay.count(), 0);
    EXPECT_LE(delay, ceiling);
    ceilings.push_back(ceiling.count());
  }
  return ceilings;
}

TEST(NotifReconnectTest, CeilingsDoubleUpToTheCapAndDelaysAreJittered) {
  ReconnectPolicy policy(500ms, 30000ms, 1);
  EXPECT_EQ(Ceilings(policy, 9),
            (std::vector<long long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // Full jitter: over many draws at the cap, delays spread over the whole range.
  long long smallest = 30000;
  long long largest = 0;
  for (int i = 0; i < 2000; ++i) {
    const long long d = policy.NextDelay().count();
    smallest = std::min(smallest, d);
    largest = std::max(largest, d);
  }
  EXPECT_LT(smallest, 3000);
  EXPECT_GT(largest, 27000);

  // A cap below the minimum counts as the minimum; a cap of a day does not overflow.
  ReconnectPolicy flat(800ms, 100ms, 2);
  EXPECT_EQ(Ceilings(flat, 3), (std::vector<long long>{800, 800, 800}));
  ReconnectPolicy wide(1ms, 24h, 3);
  const std::vector<long long> grown = Ceilings(wide, 200);
  EXPECT_EQ(grown.back(), std::chrono::milliseconds(24h).count());
}

// A server that accepts and then drops the connection keeps the delays growing; only a
// connection that stayed up for StableAfter starts the backoff over.
TEST(NotifReconnectTest, BackoffStartsOverOnlyAfterAStableConnection) {
  const auto min = 500ms;
  EXPECT_EQ(ReconnectPolicy::StableAfter(min), 10s);
  EXPECT_EQ(ReconnectPolicy::StableAfter(5s), 20s);

  ReconnectPolicy policy(min, 30000ms, 4);
  Clock::time_point now{};
  policy.Up(now);  // the first connect
  now += 1h;
  policy.Lost(now);  // long up: nothing to start over from anyway
  EXPECT_EQ(Ceilings(policy, 3), (std::vector<long long>{500, 1000, 2000}));

  // Up briefly, again and again: the count goes on.
  for (int i = 0; i < 3; ++i) {
    policy.Up(now);
    now += 9999ms;
    policy.Lost(now);
    EXPECT_EQ(policy.Ceiling().count(), 4000LL << i);
    policy.NextDelay();
  }
  EXPECT_EQ(policy.Attempts(), 6U);

  // Up for exactly StableAfter: the next delay is under the first ceiling again.
  policy.Up(now);
  now += 10s;
  policy.Lost(now);
  EXPECT_EQ(policy.Attempts(), 0U);
  EXPECT_EQ(Ceilings(policy, 2), (std::vector<long long>{500, 1000}));

  // A loss with no Up before it (attempts that failed) starts nothing over.
  now += 1h;
  policy.Lost(now);
  EXPECT_EQ(policy.Ceiling().count(), 2000);
}

}  // namespace
