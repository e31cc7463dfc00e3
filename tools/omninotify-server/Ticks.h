// The timers the sessions share: one grid of ticks on the I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "SocketTypes.h"

namespace zor::devserver::sockets {

// The coarsest tick of the timers the sessions share (Ticks).
constexpr std::chrono::milliseconds kMaxTick{1000};

// A timer the I/O thread shares among everything due at about the same time. Each job runs at a
// tick of one grid (the multiples of the tick on the steady clock), so that the heartbeats of
// thousands of clients, each due at a time of its own, take one wake-up per tick at most instead
// of one each, and so does the sweep of expired sessions. Nothing is armed while no job waits.
// I/O thread only.
class Ticks {
 public:
  Ticks(net::io_context& ioc, Clock::duration tick) : _Timer(ioc), _Tick(tick) {}

  // `job` runs at the last tick at or before `at`, so up to a tick early; at the next tick when
  // that one has passed.
  void By(Clock::time_point at, std::function<void()> job) { Add(Floor(at), std::move(job)); }
  // `job` runs at the first tick at or after `at`, so up to a tick late, never early.
  void After(Clock::time_point at, std::function<void()> job) {
    const std::int64_t floor = Floor(at);
    Add(floor * _Tick < at.time_since_epoch() ? floor + 1 : floor, std::move(job));
  }
  // Whether the tick a job given By(at) waits for has come.
  bool Reached(Clock::time_point at) const { return Floor(at) <= Floor(Clock::now()); }

  // Every job waiting is dropped, and those given from now on too (the server stops).
  void Stop() {
    _Stopped = true;
    _Jobs.clear();
    _Armed.reset();
    _Timer.cancel();
  }

 private:
  std::int64_t Floor(Clock::time_point t) const {
    return static_cast<std::int64_t>(t.time_since_epoch() / _Tick);
  }

  void Add(std::int64_t tick, std::function<void()> job) {
    if (_Stopped) return;
    _Jobs[tick].push_back(std::move(job));
    Arm();
  }

  void Arm() {
    if (_Jobs.empty()) return;
    const std::int64_t first = _Jobs.begin()->first;
    if (_Armed && *_Armed <= first) return;
    // A wait for a later tick ends aborted, or, had it ended already, finds itself replaced.
    _Armed = first;
    _Timer.expires_at(Clock::time_point(first * _Tick));
    _Timer.async_wait([this, first](error_code ec) {
      if (ec || _Stopped || _Armed != first) return;
      _Armed.reset();
      Fire();
    });
  }

  void Fire() {
    const std::int64_t now = Floor(Clock::now());
    std::vector<std::function<void()>> due;
    while (!_Jobs.empty() && _Jobs.begin()->first <= now) {
      auto& jobs = _Jobs.begin()->second;
      if (due.empty()) {
        due.swap(jobs);
      } else {
        due.insert(due.end(), std::make_move_iterator(jobs.begin()),
                   std::make_move_iterator(jobs.end()));
      }
      _Jobs.erase(_Jobs.begin());
    }
    // A job may add others, for later ticks.
    for (auto& job : due) job();
    Arm();
  }

  net::steady_timer _Timer;
  const Clock::duration _Tick;
  std::map<std::int64_t, std::vector<std::function<void()>>> _Jobs;  // by tick
  std::optional<std::int64_t> _Armed;                                // the tick the timer waits for
  bool _Stopped = false;
};

// A tenth of the heartbeat interval, at most a second: how early a heartbeat may go out, and how
// late the state may show an expired session.
inline Clock::duration TickFor(const ServerOptions& options) {
  if (options.heartbeat.count() <= 0) return kMaxTick;
  return std::clamp<Clock::duration>(options.heartbeat / 10, std::chrono::milliseconds(1),
                                     kMaxTick);
}

}  // namespace zor::devserver::sockets
