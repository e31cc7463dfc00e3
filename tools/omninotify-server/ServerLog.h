// The -v log of the development server: one line per event, each beginning with the time in UTC
// ("2024-05-01T12:34:56.789Z"), so that a log read later, or beside a client's, lines up. What
// clients sent is in it, so each line is made printable first.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "DevServer.h"
#include "ZORPrintable.h"

namespace zor::devserver {

// `time` as ISO 8601 in UTC with milliseconds. Computed from the count of days rather than with
// gmtime, which is not safe on the server's threads everywhere.
inline std::string UtcTimestamp(std::chrono::system_clock::time_point time) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::int64_t days = ms / 86400000;
  std::int64_t inDay = ms % 86400000;
  if (inDay < 0) {
    inDay += 86400000;
    --days;
  }
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(inDay / 3600000),
                static_cast<long long>(inDay / 60000 % 60),
                static_cast<long long>(inDay / 1000 % 60), static_cast<long long>(inDay % 1000));
  return text;
}

class ServerLog {
 public:
  ServerLog(bool verbose, std::function<void(const std::string&)> sink)
      : _Verbose(verbose), _Sink(std::move(sink)) {}

  // Whether Note writes anything: a caller whose line costs something to make asks first.
  bool Verbose() const { return _Verbose; }

  // A sink gets the line without the time: it has its own clock.
  void Note(const std::string& line) const {
    if (!_Verbose) return;
    const std::string printable = "[omninotify-server] " + zor::text::Printable(line);
    if (_Sink) {
      _Sink(printable);
    } else {
      // One call per line keeps the lines of the server's threads apart.
      std::fprintf(stderr, "%s %s\n", UtcTimestamp(std::chrono::system_clock::now()).c_str(),
                   printable.c_str());
      // Out when the call returns, also under a runtime that buffers standard error into a pipe.
      std::fflush(stderr);
    }
  }

 private:
  const bool _Verbose;
  const std::function<void(const std::string&)> _Sink;
};

}  // namespace zor::devserver
