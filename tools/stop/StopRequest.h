// The user's request that a tool stop, as each system makes it: SIGINT or SIGTERM on POSIX,
// Ctrl+C, Ctrl+Break or the console window closing on Windows (which never raises SIGTERM). One
// source file per system (StopRequestPosix.cpp, StopRequestWindows.cpp) behind this header.
#pragma once

#include <functional>

namespace zor::tools {

// While it exists, a stop request calls `onStop` once, on a thread of its own rather than in a
// signal or console handler, so that it may lock, wait and call into the module. Make it before
// any other thread starts: on POSIX the signals are blocked here, and the threads started later
// inherit that, so that only the waiter takes them. At most one exists at a time.
class StopRequest {
 public:
  explicit StopRequest(std::function<void()> onStop);
  // Ends the waiter; a request that comes later is the system's again (it ends the process).
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

 private:
  struct Waiter;  // the system's part
  Waiter* _pWaiter;
};

}  // namespace zor::tools
