/*
 * Turns the attempts counted since the last stable connection into a random wait: NextDelay draws
 * up to Ceiling, then raises the count that Lost may clear.
 */
#include "NotifReconnect.h"

#include <algorithm>

namespace qem::notif {

std::chrono::milliseconds ReconnectPolicy::StableAfter(std::chrono::milliseconds min) {
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(10), 4 * min);
}

ReconnectPolicy::ReconnectPolicy(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                 std::uint64_t seed)
    : _Min(min), _Max(std::max(min, max)), _Rng(seed) {}

void ReconnectPolicy::Up(Clock::time_point now) {
  _Up = true;
  _UpSince = now;
}

void ReconnectPolicy::Lost(Clock::time_point now) {
  // Without an Up since the last Lost, the count stays, so failed attempts keep lengthening the
  // wait.
  if (_Up && now - _UpSince >= StableAfter(_Min)) _Attempts = 0;
  _Up = false;
}

std::chrono::milliseconds ReconnectPolicy::Ceiling() const {
  // Doubling stops at the cap: a few dozen steps at most, and no overflow.
  long long ceiling = _Min.count();
  for (unsigned i = 0; i < _Attempts && ceiling < _Max.count(); ++i) ceiling *= 2;
  // With min 500, max 3000 and four attempts, doubling stops at 4000, cut here to 3000.
  return std::chrono::milliseconds(std::min<long long>(ceiling, _Max.count()));
}

std::chrono::milliseconds ReconnectPolicy::NextDelay() {
  // Both ends are included, so the delay can be zero.
  std::uniform_int_distribution<long long> pick(0, Ceiling().count());
  const std::chrono::milliseconds delay(pick(_Rng));
  ++_Attempts;
  return delay;
}

}  // namespace qem::notif
