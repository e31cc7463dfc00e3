// Where notifications wait for the thread that prints them. The module calls callbacks on the
// notification library's thread; the callback only stamps and queues the notification, and
// one thread of the command prints it, so output is never written from two threads and a slow
// terminal never holds up the library.
//
// The queue is bounded: when whoever reads the output does not keep up, a notification that
// finds the queue full is dropped and counted, so a stalled output costs a fixed amount of
// memory, never more as notifications keep coming.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "ZORMutex.h"

namespace omninotify {

struct Notification {
  std::chrono::system_clock::time_point time;      // when the callback ran
  std::chrono::steady_clock::time_point received;  // the same moment, for measuring
  std::string key;
  std::string payload;
};

class NotificationInbox {
 public:
  // At most this many notifications wait, and at most this many bytes of keys and payloads;
  // a notification larger than the byte bound is still taken when the queue is empty.
  static constexpr std::size_t kMaxQueued = 1024;
  static constexpr std::size_t kMaxQueuedBytes = 8u << 20;

  // The process's inbox: a callback is a plain function and has no context of its own.
  static NotificationInbox& Instance();

  // The NotificationCallback registered with the module.
  static void OnNotification(const char* payload, const char* key);

  // Takes the oldest notification, waiting until one is queued, Interrupt is called or
  // `deadline` passes. False when there was none to take.
  bool WaitPop(Notification& out, std::chrono::steady_clock::time_point deadline);
  // The same without a deadline: false only once the inbox is interrupted and empty.
  bool WaitPop(Notification& out);

  // Wakes waiters; from then on a wait on an empty inbox returns at once.
  void Interrupt();
  bool Interrupted() const;

  // Drops what is still queued; the notifications count as dropped.
  void DiscardQueued();
  // Notifications dropped so far, because the queue was full or by DiscardQueued.
  std::uint64_t Dropped() const;
  // Called, with the inbox's lock held, whenever a notification is dropped for a full queue,
  // so that the drops can be reported without a periodic look; empty for none.
  void OnDrop(std::function<void()> observer);

 private:
  void Push(const char* payload, const char* key);
  bool Take(Notification& out) ZOR_REQUIRES(_Lock);

  mutable zor::Mutex _Lock;
  std::condition_variable _Changed;
  std::deque<Notification> _Queue ZOR_GUARDED_BY(_Lock);
  std::size_t _QueuedBytes ZOR_GUARDED_BY(_Lock) = 0;
  std::uint64_t _Dropped ZOR_GUARDED_BY(_Lock) = 0;
  bool _Interrupted ZOR_GUARDED_BY(_Lock) = false;
  std::function<void()> _OnDrop ZOR_GUARDED_BY(_Lock);
};

}  // namespace omninotify
