// A plain event loop for a transport whose stack completes its operations on threads of its
// own (WinHTTP): they post the completions here, and the session's I/O thread runs them, one at
// a time, with the session's timers. Nothing in it knows about sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "NotifTransport.h"
#include "ZORMutex.h"

namespace qem::notif {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread.
  void Post(std::function<void()> fn);
  // Runs what is posted and the timers that fall due until Finish has been called and no work
  // is counted. What is still posted then is dropped, unrun.
  void Run();
  // Runs one posted function or timer, waiting for one if need be: false, with nothing run,
  // once Run would return.
  bool RunOne();
  // Any thread.
  void Finish();
  // Work that must end before Run may return (an open handle whose closing has not been
  // reported yet). Any thread.
  void AddWork();
  void RemoveWork();

  std::unique_ptr<Timer> MakeTimer();

 private:
  friend class LoopTimer;
  std::uint64_t Schedule(Clock::time_point at, std::function<void()> fire);
  void Unschedule(std::uint64_t id);

  zor::Mutex _Mu;
  std::condition_variable _Cv;
  std::deque<std::function<void()>> _Posted ZOR_GUARDED_BY(_Mu);
  std::multimap<Clock::time_point, std::uint64_t> _Due ZOR_GUARDED_BY(_Mu);
  std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> _Timers
      ZOR_GUARDED_BY(_Mu);
  std::uint64_t _NextTimer ZOR_GUARDED_BY(_Mu) = 0;
  long _Work ZOR_GUARDED_BY(_Mu) = 0;
  bool _Finished ZOR_GUARDED_BY(_Mu) = false;
};

}  // namespace qem::notif
