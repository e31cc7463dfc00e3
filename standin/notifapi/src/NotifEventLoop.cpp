/*
 * Runs posted functions and timers on the thread that calls RunOne, one callback per call. Post
 * and Schedule queue under _Mu and wake a waiting RunOne, which takes posted functions first, then
 * the earliest timer due, and otherwise sleeps. The loop ends once Finish has been called and the
 * work count is down to zero.
 */
#include "NotifEventLoop.h"

#include <utility>

namespace qem::notif {

class LoopTimer final : public Timer {
 public:
  explicit LoopTimer(EventLoop& loop) : _Loop(loop) {}
  ~LoopTimer() override { Cancel(); }

  void Start(std::chrono::milliseconds after, std::function<void()> fire) override {
    StartAt(EventLoop::Clock::now() + after, std::move(fire));
  }
  void StartAt(EventLoop::Clock::time_point at, std::function<void()> fire) override {
    Cancel();
    _Id = _Loop.Schedule(at, std::move(fire));
  }
  void Cancel() override {
    // After the timer has fired this id is stale: Unschedule finds no entry for it and returns.
    if (_Id != 0) _Loop.Unschedule(std::exchange(_Id, 0));
  }

 private:
  EventLoop& _Loop;
  std::uint64_t _Id = 0;  // the loop's thread only
};

void EventLoop::Post(std::function<void()> fn) {
  zor::Lock lock(_Mu);
  _Posted.push_back(std::move(fn));
  _Cv.notify_one();
}

void EventLoop::Finish() {
  zor::Lock lock(_Mu);
  _Finished = true;
  _Cv.notify_one();
}

void EventLoop::AddWork() {
  zor::Lock lock(_Mu);
  ++_Work;
}

void EventLoop::RemoveWork() {
  zor::Lock lock(_Mu);
  --_Work;
  _Cv.notify_one();
}

std::unique_ptr<Timer> EventLoop::MakeTimer() {
  return std::make_unique<LoopTimer>(*this);
}

std::uint64_t EventLoop::Schedule(Clock::time_point at, std::function<void()> fire) {
  zor::Lock lock(_Mu);
  const std::uint64_t id = ++_NextTimer;
  _Timers.emplace(id, std::make_pair(at, std::move(fire)));
  _Due.emplace(at, id);
  _Cv.notify_one();
  return id;
}

void EventLoop::Unschedule(std::uint64_t id) {
  zor::Lock lock(_Mu);
  const auto it = _Timers.find(id);
  if (it == _Timers.end()) return;
  // Timers may share a due time, so the id picks out the one to erase.
  const auto range = _Due.equal_range(it->second.first);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second == id) {
      _Due.erase(d);
      break;
    }
  }
  _Timers.erase(it);
}

void EventLoop::Run() {
  while (RunOne()) {
  }
}

bool EventLoop::RunOne() {
  zor::Lock lock(_Mu);
  for (;;) {
    // Checked before the queues: functions and timers still pending at the end are not run.
    if (_Finished && _Work <= 0) return false;
    if (!_Posted.empty()) {
      std::function<void()> fn = std::move(_Posted.front());
      _Posted.pop_front();
      // Called without the lock, since the function may itself call Post or Schedule, which take
      // it.
      lock.Unlock();
      fn();
      fn = nullptr;  // what it holds goes before the caller goes on
      return true;
    }
    if (!_Due.empty() && _Due.begin()->first <= Clock::now()) {
      const std::uint64_t id = _Due.begin()->second;
      // Gone from both maps before it fires, so the callback can start its timer again.
      _Due.erase(_Due.begin());
      auto it = _Timers.find(id);
      std::function<void()> fire = std::move(it->second.second);
      _Timers.erase(it);
      lock.Unlock();
      fire();
      fire = nullptr;
      return true;
    }
    if (_Due.empty()) {
      lock.Wait(_Cv);
    } else {
      // A new earlier timer notifies, and the next pass works out the wait afresh.
      lock.WaitUntil(_Cv, _Due.begin()->first);
    }
  }
}

}  // namespace qem::notif
