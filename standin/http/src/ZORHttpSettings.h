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
// Largest answer body taken when ZOR_HTTP_MAX_RESPONSE_BYTES is unset or invalid. The service's
// answers are a few bytes; anything far larger is a server gone wrong, not an answer.
constexpr long kDefaultMaxResponseBytes = 1024 * 1024;

// Every numeric setting: plain decimal digits, at least 1 and at most INT_MAX (libcurl keeps its
// timeouts in an unsigned int, and an answer's length goes back in an int). Anything else,
// including 0 (which libcurl reads as "wait forever" or "no limit"), gives `fallback`, so a typo
// cannot make a request hang or take unbounded memory.
inline long ParsePositiveSetting(const char* text, long fallback) {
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

inline long PositiveSetting(const char* name, long fallback) {
  return ParsePositiveSetting(std::getenv(name), fallback);
}

}  // namespace zor_http
