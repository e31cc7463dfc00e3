// Reading the client's numeric settings from the environment.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zor_http {

// Connect timeout when ZOR_HTTP_CONNECT_TIMEOUT_MS is unset or invalid.
constexpr long kDefaultConnectTimeoutMs = 10000;
// Total timeout of a request when ZOR_HTTP_TIMEOUT_MS is unset or invalid.
constexpr long kDefaultTimeoutMs = 30000;

// A millisecond count: plain decimal digits, at least 1 and at most INT_MAX (libcurl keeps its
// timeouts in an unsigned int). Anything else, including 0 (which libcurl reads as "wait
// forever"), gives `fallback`, so a typo cannot make a request hang.
inline long ParseMilliseconds(const char* text, long fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return fallback;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return fallback;
  if (value < 1 || value > INT_MAX) return fallback;
  return static_cast<long>(value);
}

inline long SettingMilliseconds(const char* name, long fallback) {
  return ParseMilliseconds(std::getenv(name), fallback);
}

}  // namespace zor_http
