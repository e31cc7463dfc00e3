#include "NotifSettings.h"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#include "ZORPrintable.h"
#include "ZORSettings.h"

namespace qem::notif {
namespace {

// The one rule of ZORSettings.h: decimal digits for a number from 1 to `maximum`; anything
// else keeps the default.
long long ReadCount(const char* name, long long fallback, long long maximum) {
  return zor::settings::CountSetting(name, fallback, maximum);
}

std::chrono::milliseconds ReadMs(const char* name, std::chrono::milliseconds fallback) {
  // A day is far beyond any sensible timing and keeps the arithmetic on time points safe.
  constexpr long long kDayMs = 24LL * 60 * 60 * 1000;
  return std::chrono::milliseconds(ReadCount(name, fallback.count(), kDayMs));
}

LogLevel ParseLogLevel() {
  const std::optional<std::string> text = zor::settings::EnvironmentValue("QEM_NOTIF_LOG");
  if (!text) return LogLevel::kOff;
  if (*text == "error") return LogLevel::kError;
  if (*text == "info") return LogLevel::kInfo;
  if (*text == "debug") return LogLevel::kDebug;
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
  s.maxFrameBytes = static_cast<std::size_t>(
      ReadCount("QEM_NOTIF_MAX_FRAME_BYTES", static_cast<long long>(s.maxFrameBytes), 1LL << 31));
  s.queueMaxCount = static_cast<std::size_t>(
      ReadCount("QEM_NOTIF_QUEUE_MAX_COUNT", static_cast<long long>(s.queueMaxCount), 1000000));
  s.queueMaxBytes = static_cast<std::size_t>(
      ReadCount("QEM_NOTIF_QUEUE_MAX_BYTES", static_cast<long long>(s.queueMaxBytes), 1LL << 31));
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
  // Keys, payloads and the server's messages are in it: made printable, so that none of them
  // can forge a line or reach the terminal as a control. One fprintf per line keeps lines of
  // different threads apart.
  std::fprintf(stderr, "[QEMOmniNotifApi] %s: %s\n", LevelName(level),
               zor::text::Printable(text).c_str());
  // Standard error is unbuffered by the C standard's rule, but not under every runtime (wine's
  // UCRT buffers it into a pipe): a line is out when the call returns.
  std::fflush(stderr);
}

}  // namespace qem::notif
