// Reading the client's numeric settings from the environment.
#pragma once

#include <climits>

#include "ZORSettings.h"

namespace zor_http {

// Connect timeout when ZOR_HTTP_CONNECT_TIMEOUT_MS is unset or invalid.
constexpr long kDefaultConnectTimeoutMs = 10000;
// Total timeout of a request when ZOR_HTTP_TIMEOUT_MS is unset or invalid.
constexpr long kDefaultTimeoutMs = 30000;
// Largest answer body taken when ZOR_HTTP_MAX_RESPONSE_BYTES is unset or invalid. The service's
// answers are a few bytes; anything far larger is a server gone wrong, not an answer.
constexpr long kDefaultMaxResponseBytes = 1024 * 1024;

// Every numeric setting follows the one rule of ZORSettings.h, with INT_MAX as its maximum:
// libcurl keeps its timeouts in an unsigned int, and an answer's length goes back in an int.
// 0 (which libcurl reads as "wait forever" or "no limit") is refused like any malformed value.
inline long PositiveSetting(const char* name, long fallback) {
  return static_cast<long>(zor::settings::CountSetting(name, fallback, INT_MAX));
}

}  // namespace zor_http
