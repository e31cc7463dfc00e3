#include "NotificationInbox.h"

#include <utility>

namespace omninotify {

NotificationInbox& NotificationInbox::Instance() {
  static NotificationInbox inbox;
  return inbox;
}

void NotificationInbox::OnNotification(const char* payload, const char* key) {
  // Nothing may throw back into the module.
  try {
    Notification n;
    n.time = std::chrono::system_clock::now();
    n.received = std::chrono::steady_clock::now();
    n.key = key != nullptr ? key : "";
    n.payload = payload != nullptr ? payload : "";
    Instance().Push(std::move(n));
  } catch (...) {
  }
}

void NotificationInbox::Push(Notification notification) {
  {
    std::lock_guard<std::mutex> hold(_Lock);
    _Queue.push_back(std::move(notification));
  }
  _Changed.notify_all();
}

bool NotificationInbox::WaitPop(Notification& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(_Lock);
  _Changed.wait_until(hold, deadline, [this] { return !_Queue.empty() || _Interrupted; });
  if (_Queue.empty()) return false;
  out = std::move(_Queue.front());
  _Queue.pop_front();
  return true;
}

bool NotificationInbox::TryPop(Notification& out) {
  std::lock_guard<std::mutex> hold(_Lock);
  if (_Queue.empty()) return false;
  out = std::move(_Queue.front());
  _Queue.pop_front();
  return true;
}

void NotificationInbox::Interrupt() {
  {
    std::lock_guard<std::mutex> hold(_Lock);
    _Interrupted = true;
  }
  _Changed.notify_all();
}

bool NotificationInbox::Interrupted() const {
  std::lock_guard<std::mutex> hold(_Lock);
  return _Interrupted;
}

}  // namespace omninotify
