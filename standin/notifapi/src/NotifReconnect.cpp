#include "NotifReconnect.h"

#include <algorithm>

namespace qem::notif {

std::chrono::milliseconds ReconnectPolicy::StableAfter(std::chrono::milliseconds min) {
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(10), 4 * min);
}

ReconnectPolicy::ReconnectPolicy(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                 std::uint64_t seed)
    : min_(min), max_(std::max(min, max)), rng_(seed) {}

void ReconnectPolicy::Up(Clock::time_point now) {
  up_ = true;
  upSince_ = now;
}

void ReconnectPolicy::Lost(Clock::time_point now) {
  if (up_ && now - upSince_ >= StableAfter(min_)) attempts_ = 0;
  up_ = false;
}

std::chrono::milliseconds ReconnectPolicy::Ceiling() const {
  // Doubling stops at the cap: a few dozen steps at most, and no overflow.
  long long ceiling = min_.count();
  for (unsigned i = 0; i < attempts_ && ceiling < max_.count(); ++i) ceiling *= 2;
  return std::chrono::milliseconds(std::min<long long>(ceiling, max_.count()));
}

std::chrono::milliseconds ReconnectPolicy::NextDelay() {
  std::uniform_int_distribution<long long> pick(0, Ceiling().count());
  const std::chrono::milliseconds delay(pick(rng_));
  ++attempts_;
  return delay;
}

}  // namespace qem::notif
