/*
 * Gives the benchmark sections a nanosecond clock, a notifier bound to a chosen server, a spinning
 * delay and a median.
 */
#include "BenchSupport.h"

#include <stdlib.h>

#include "ZOROmniNotificationServices.h"

namespace zor::bench {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void ResetNotifier() {
  ZOROmniNotificationServices reset;
}

ZORIOmniNotification* FreshNotifier(const std::string& baseUrl) {
  ResetNotifier();
  // Set before the notifier is requested, since that is when the endpoint is read.
  setenv("LumoraUrl", baseUrl.c_str(), 1);
  return ZOROmniNotificationServices::GetOmniNotifierInstance();
}

void BusyWait(std::chrono::nanoseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  // An even count gives the upper middle value: 1, 2, 3, 4 gives 3.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace zor::bench
