// Where notifications wait for the main thread. The module calls callbacks on the notification
// library's thread; the callback only stamps and queues the notification, and the main thread
// prints it, so output is never written from two threads and a slow terminal never holds up the
// library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace omninotify {

struct Notification {
  std::chrono::system_clock::time_point time;      // when the callback ran
  std::chrono::steady_clock::time_point received;  // the same moment, for measuring
  std::string key;
  std::string payload;
};

class NotificationInbox {
 public:
  // The process's inbox: a callback is a plain function and has no context of its own.
  static NotificationInbox& Instance();

  // The NotificationCallback registered with the module.
  static void OnNotification(const char* payload, const char* key);

  // Takes the oldest notification, waiting until one is queued, Interrupt is called or
  // `deadline` passes. False when there was none to take.
  bool WaitPop(Notification& out, std::chrono::steady_clock::time_point deadline);
  // Takes the oldest notification if one is queued.
  bool TryPop(Notification& out);

  // Wakes waiters and makes every later wait return at once.
  void Interrupt();
  bool Interrupted() const;

 private:
  void Push(Notification notification);

  mutable std::mutex _Lock;
  std::condition_variable _Changed;
  std::deque<Notification> _Queue;  // guarded by _Lock
  bool _Interrupted = false;        // guarded by _Lock
};

}  // namespace omninotify
