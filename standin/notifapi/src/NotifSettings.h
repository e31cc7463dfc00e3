// Tunables of the notification-client library and its opt-in diagnostics log.
//
// Every tunable comes from an environment variable, read when a connection is opened, so that
// a test can shorten the timings for one handle without touching the others.
#pragma once

#include <chrono>
#include <cstddef>

namespace qem::notif {

struct Settings {
  std::chrono::milliseconds connectTimeout{10000};  // "QEM_NOTIF_CONNECT_TIMEOUT_MS"
  std::chrono::milliseconds pingInterval{20000};    // "QEM_NOTIF_PING_INTERVAL_MS"
  std::chrono::milliseconds idleTimeout{45000};     // "QEM_NOTIF_IDLE_TIMEOUT_MS"
  std::chrono::milliseconds reconnectMin{500};      // "QEM_NOTIF_RECONNECT_MIN_MS"
  std::chrono::milliseconds reconnectMax{30000};    // "QEM_NOTIF_RECONNECT_MAX_MS"
  std::size_t maxFrameBytes = 1024 * 1024;          // "QEM_NOTIF_MAX_FRAME_BYTES"
  // Notifications read and not yet handed to the handler: past either bound, reading pauses.
  std::size_t queueMaxCount = 10000;            // "QEM_NOTIF_QUEUE_MAX_COUNT"
  std::size_t queueMaxBytes = 8 * 1024 * 1024;  // "QEM_NOTIF_QUEUE_MAX_BYTES"
};

// The settings as the environment gives them now, under the one rule of ZORSettings.h: a value
// that is not plain decimal digits for a number from 1 to the setting's maximum (a day for the
// times, 2 GiB for the frame and queue bytes, a million frames for the queue count) keeps its
// default.
Settings ReadSettings();

enum class LogLevel { kOff = 0, kError = 1, kInfo = 2, kDebug = 3 };

// "QEM_NOTIF_LOG" = error | info | debug, read once per process; unset or anything else: off.
LogLevel CurrentLogLevel();

inline bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) <= static_cast<int>(CurrentLogLevel());
}

// One line on stderr, printf-style, when the level is enabled, made printable (control characters
// and bytes that are not UTF-8 escaped). Payloads are logged only at
// debug level; callers keep to that.
void Log(LogLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace qem::notif
