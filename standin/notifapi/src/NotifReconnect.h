// When a session tries again after its connection was lost or an attempt failed.
//
// Capped exponential backoff with full jitter: the n-th attempt since the backoff last started
// over waits a delay drawn uniformly from [0, min(max, min * 2^n)], so that clients dropped
// together by a server restart do not come back together. The backoff starts over only once a
// connection has stayed up for StableAfter(), not at every "ready": a server that accepts the
// hello and then drops the connection at once sees the delays grow to the cap like a server
// that is down, instead of a new connection every few hundred milliseconds.
//
// No clock of its own: every call that depends on time is given the current time, so that a
// test can drive it with time points of its choosing.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace qem::notif {

class ReconnectPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a connection must stay up for the backoff to start over: ten seconds, or four
  // times the first ceiling when that is longer.
  static std::chrono::milliseconds StableAfter(std::chrono::milliseconds min);

  // `max` below `min` counts as `min`.
  ReconnectPolicy(std::chrono::milliseconds min, std::chrono::milliseconds max, std::uint64_t seed);

  // The connection is up (the server said "ready") at `now`.
  void Up(Clock::time_point now);
  // The connection that came up last went down at `now`: when it had stayed up long enough,
  // the backoff starts over.
  void Lost(Clock::time_point now);
  // The delay before the next attempt, which it counts.
  std::chrono::milliseconds NextDelay();

  // The upper end of the next delay.
  std::chrono::milliseconds Ceiling() const;
  // Attempts counted since the backoff last started over.
  unsigned Attempts() const { return _Attempts; }

 private:
  const std::chrono::milliseconds _Min;
  const std::chrono::milliseconds _Max;
  unsigned _Attempts = 0;
  bool _Up = false;
  Clock::time_point _UpSince;
  std::mt19937_64 _Rng;
};

}  // namespace qem::notif
