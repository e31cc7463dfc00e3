// How long the commands wait, and what a person at a terminal is told while they do.
//
// The module and its libraries take their timeouts from the environment, read when a request
// is made or a connection opened; --timeout sets those variables for this process, before the
// command starts any thread, so that the module itself gives up in time and nothing is left
// running behind the command.
#pragma once

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include "ZORMutex.h"

namespace omninotify {

// The most a --timeout may be, in seconds: a day, the libraries' own maximum.
constexpr double kMaxTimeoutSeconds = 86400;

// --timeout for a request of the HTTP client: its total timeout, and its connect timeout when
// that is longer.
void ApplyRequestTimeout(const std::optional<double>& seconds);
// --timeout for the notification connection: the notification library's connect timeout.
void ApplyConnectTimeout(const std::optional<double>& seconds);

// The bounds in force, in ms, and what set them ("--timeout" or the variable).
long RequestTimeoutMs();
const char* RequestTimeoutName();
long ConnectTimeoutMs();
const char* ConnectTimeoutName();

// A time for a person: "30 s", "2.5 s", "0.3 s".
std::string Seconds(long ms);

// While it lives: once the wait has lasted 2 s, and only when standard error is a terminal, one
// line "omninotify: COMMAND: waiting for WHAT (up to N s, ...)" so that a silent command is not
// taken for a hung one.
class WaitNote {
 public:
  WaitNote(const char* command, const std::string& what, long boundMs, const char* boundName);
  ~WaitNote();
  WaitNote(const WaitNote&) = delete;
  WaitNote& operator=(const WaitNote&) = delete;

 private:
  zor::Mutex _Lock;
  std::condition_variable _Done;
  bool _Over ZOR_GUARDED_BY(_Lock) = false;
  std::thread _Thread;
};

}  // namespace omninotify
