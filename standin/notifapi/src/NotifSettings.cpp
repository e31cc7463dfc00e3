#include "NotifSettings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qem::notif {
namespace {

// A positive integer no larger than `limit`, or `fallback`.
long long ReadPositive(const char* name, long long fallback, long long limit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) return fallback;
  return value < limit ? value : limit;
}

std::chrono::milliseconds ReadMs(const char* name, std::chrono::milliseconds fallback) {
  // A day is far beyond any sensible timing and keeps the arithmetic on time points safe.
  constexpr long long kDayMs = 24LL * 60 * 60 * 1000;
  return std::chrono::milliseconds(ReadPositive(name, fallback.count(), kDayMs));
}

LogLevel ParseLogLevel() {
  const char* text = std::getenv("QEM_NOTIF_LOG");
  if (text == nullptr) return LogLevel::kOff;
  if (std::strcmp(text, "error") == 0) return LogLevel::kError;
  if (std::strcmp(text, "info") == 0) return LogLevel::kInfo;
  if (std::strcmp(text, "debug") == 0) return LogLevel::kDebug;
  return LogLevel::kOff;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kOff:
      break;
  }
  return "";
}

}  // namespace

Settings ReadSettings() {
  Settings s;
  s.connectTimeout = ReadMs("QEM_NOTIF_CONNECT_TIMEOUT_MS", s.connectTimeout);
  s.pingInterval = ReadMs("QEM_NOTIF_PING_INTERVAL_MS", s.pingInterval);
  s.idleTimeout = ReadMs("QEM_NOTIF_IDLE_TIMEOUT_MS", s.idleTimeout);
  s.reconnectMin = ReadMs("QEM_NOTIF_RECONNECT_MIN_MS", s.reconnectMin);
  s.reconnectMax = ReadMs("QEM_NOTIF_RECONNECT_MAX_MS", s.reconnectMax);
  if (s.reconnectMax < s.reconnectMin) s.reconnectMax = s.reconnectMin;
  // 2 GiB: Beast's limit is a size_t, but nothing near that fits a notification.
  s.maxFrameBytes = static_cast<std::size_t>(ReadPositive(
      "QEM_NOTIF_MAX_FRAME_BYTES", static_cast<long long>(s.maxFrameBytes), 1LL << 31));
  s.queueMaxCount = static_cast<std::size_t>(
      ReadPositive("QEM_NOTIF_QUEUE_MAX_COUNT", static_cast<long long>(s.queueMaxCount), 1000000));
  s.queueMaxBytes = static_cast<std::size_t>(ReadPositive(
      "QEM_NOTIF_QUEUE_MAX_BYTES", static_cast<long long>(s.queueMaxBytes), 1LL << 31));
  return s;
}

LogLevel CurrentLogLevel() {
  static const LogLevel level = ParseLogLevel();
  return level;
}

void Log(LogLevel level, const char* format, ...) {
  if (!LogEnabled(level)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One fprintf per line keeps lines of different threads apart.
  std::fprintf(stderr, "[QEMOmniNotifApi] %s: %s\n", LevelName(level), text);
}

}  // namespace qem::notif
