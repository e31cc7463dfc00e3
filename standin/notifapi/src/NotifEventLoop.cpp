#include "NotifEventLoop.h"

#include <utility>

namespace qem::notif {

class LoopTimer final : public Timer {
 public:
  explicit LoopTimer(EventLoop& loop) : loop_(loop) {}
  ~LoopTimer() override { Cancel(); }

  void Start(std::chrono::milliseconds after, std::function<void()> fire) override {
    StartAt(EventLoop::Clock::now() + after, std::move(fire));
  }
  void StartAt(EventLoop::Clock::time_point at, std::function<void()> fire) override {
    Cancel();
    id_ = loop_.Schedule(at, std::move(fire));
  }
  void Cancel() override {
    if (id_ != 0) loop_.Unschedule(std::exchange(id_, 0));
  }

 private:
  EventLoop& loop_;
  std::uint64_t id_ = 0;  // the loop's thread only
};

void EventLoop::Post(std::function<void()> fn) {
  zor::Lock lock(mu_);
  posted_.push_back(std::move(fn));
  cv_.notify_one();
}

void EventLoop::Finish() {
  zor::Lock lock(mu_);
  finished_ = true;
  cv_.notify_one();
}

void EventLoop::AddWork() {
  zor::Lock lock(mu_);
  ++work_;
}

void EventLoop::RemoveWork() {
  zor::Lock lock(mu_);
  --work_;
  cv_.notify_one();
}

std::unique_ptr<Timer> EventLoop::MakeTimer() {
  return std::make_unique<LoopTimer>(*this);
}

std::uint64_t EventLoop::Schedule(Clock::time_point at, std::function<void()> fire) {
  zor::Lock lock(mu_);
  const std::uint64_t id = ++nextTimer_;
  timers_.emplace(id, std::make_pair(at, std::move(fire)));
  due_.emplace(at, id);
  cv_.notify_one();
  return id;
}

void EventLoop::Unschedule(std::uint64_t id) {
  zor::Lock lock(mu_);
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  const auto range = due_.equal_range(it->second.first);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  timers_.erase(it);
}

void EventLoop::Run() {
  zor::Lock lock(mu_);
  for (;;) {
    if (finished_ && work_ <= 0) return;
    if (!posted_.empty()) {
      std::function<void()> fn = std::move(posted_.front());
      posted_.pop_front();
      lock.Unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.Relock();
      continue;
    }
    if (!due_.empty() && due_.begin()->first <= Clock::now()) {
      const std::uint64_t id = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = timers_.find(id);
      std::function<void()> fire = std::move(it->second.second);
      timers_.erase(it);
      lock.Unlock();
      fire();
      fire = nullptr;
      lock.Relock();
      continue;
    }
    if (due_.empty()) {
      lock.Wait(cv_);
    } else {
      lock.WaitUntil(cv_, due_.begin()->first);
    }
  }
}

}  // namespace qem::notif
