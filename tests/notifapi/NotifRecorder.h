// What a notification handler has been given, for a test's thread to wait on; shared by the
// library's tests against the in-process server and against the server program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace notif_test {

struct Notification {
  std::string payload;
  std::string key;
  bool operator==(const Notification& o) const { return payload == o.payload && key == o.key; }
};

inline std::ostream& operator<<(std::ostream& out, const Notification& n) {
  return out << "{payload=" << testing::PrintToString(n.payload.substr(0, 80))
             << " size=" << n.payload.size() << " key=" << testing::PrintToString(n.key) << "}";
}

// A hook, when set, runs on the library's thread after the notification is recorded, with no
// lock held.
class Recorder {
 public:
  static void Handler(void* context, const char* payload, const char* key) {
    static_cast<Recorder*>(context)->Add(payload, key);
  }

  bool WaitForCount(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(_Mu);
    return _Cv.wait_for(lock, timeout, [&] { return _Received.size() >= count; });
  }
  std::vector<Notification> All() {
    std::lock_guard<std::mutex> lock(_Mu);
    return _Received;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(_Mu);
    return _Received.size();
  }

  void SetHook(std::function<void(const Notification&)> hook) {
    std::lock_guard<std::mutex> lock(_Mu);
    _Hook = std::move(hook);
  }

 private:
  void Add(const char* payload, const char* key) {
    Notification n{payload != nullptr ? payload : "<null>", key != nullptr ? key : "<null>"};
    std::function<void(const Notification&)> hook;
    {
      // Notified under the lock: a call still in flight when Destroy returns (the library lets
      // one finish) must not touch the recorder once the test thread has seen its result.
      std::lock_guard<std::mutex> lock(_Mu);
      _Received.push_back(n);
      hook = _Hook;
      _Cv.notify_all();
    }
    if (hook) hook(n);
  }

  std::mutex _Mu;
  std::condition_variable _Cv;
  std::vector<Notification> _Received;
  std::function<void(const Notification&)> _Hook;
};

}  // namespace notif_test
