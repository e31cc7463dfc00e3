/*
 * Hands notifications from the module's callback to a consumer through a locked deque.
 * OnNotification pushes into the one shared instance and signals; WaitPop sleeps until something
 * is queued or Interrupt is called, then removes the oldest through Take. Interruption is
 * permanent, yet whatever is still queued can be popped after it.
 */
#include "NotificationInbox.h"

#include <cstring>
#include <utility>

namespace omninotify {

NotificationInbox& NotificationInbox::Instance() {
  static NotificationInbox inbox;
  return inbox;
}

void NotificationInbox::OnNotification(const char* payload, const char* key) {
  // Nothing may throw back into the module.
  try {
    Instance().Push(payload != nullptr ? payload : "", key != nullptr ? key : "");
  } catch (...) {
  }
}

void NotificationInbox::Push(const char* payload, const char* key) {
  // Both stamps are taken before the lock, so waiting for it does not shift them.
  const auto time = std::chrono::system_clock::now();
  const auto received = std::chrono::steady_clock::now();
  const std::size_t bytes = std::strlen(key) + std::strlen(payload);
  {
    zor::Lock hold(_Lock);
    // Counted before anything is copied: a flood against a full queue allocates nothing.
    if (_Queue.size() >= kMaxQueued ||
        (!_Queue.empty() && bytes > kMaxQueuedBytes - _QueuedBytes)) {
      ++_Dropped;
      if (_OnDrop) _OnDrop();
      return;
    }
    _Queue.push_back(Notification{time, received, key, payload});
    _QueuedBytes += bytes;
  }
  _Changed.notify_all();
}

bool NotificationInbox::Take(Notification& out) {
  if (_Queue.empty()) return false;
  out = std::move(_Queue.front());
  _Queue.pop_front();
  // The sizes come from `out` because the front's strings were moved away; they equal the strlen
  // sum that Push added.
  _QueuedBytes -= out.key.size() + out.payload.size();
  return true;
}

bool NotificationInbox::WaitPop(Notification& out, std::chrono::steady_clock::time_point deadline) {
  zor::Lock hold(_Lock);
  hold.WaitUntil(_Changed, deadline,
                 [this]() ZOR_REQUIRES(_Lock) { return !_Queue.empty() || _Interrupted; });
  return Take(out);
}

bool NotificationInbox::WaitPop(Notification& out) {
  zor::Lock hold(_Lock);
  hold.Wait(_Changed, [this]() ZOR_REQUIRES(_Lock) { return !_Queue.empty() || _Interrupted; });
  return Take(out);
}

void NotificationInbox::Interrupt() {
  {
    zor::Lock hold(_Lock);
    _Interrupted = true;
  }
  _Changed.notify_all();
}

bool NotificationInbox::Interrupted() const {
  zor::Lock hold(_Lock);
  return _Interrupted;
}

void NotificationInbox::DiscardQueued() {
  // Declared outside the locked block so that the strings are freed after the lock is released.
  std::deque<Notification> discarded;
  {
    zor::Lock hold(_Lock);
    _Dropped += _Queue.size();
    discarded.swap(_Queue);
    _QueuedBytes = 0;
  }
}

std::uint64_t NotificationInbox::Dropped() const {
  zor::Lock hold(_Lock);
  return _Dropped;
}

void NotificationInbox::OnDrop(std::function<void()> observer) {
  // Push calls the observer under this same lock, so once this returns no call to the previous
  // observer is still running.
  zor::Lock hold(_Lock);
  _OnDrop = std::move(observer);
}

}  // namespace omninotify
