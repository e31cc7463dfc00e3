// Several client threads register and remove callbacks on two notifiers while the fake library
// delivers from threads of its own at full speed, and callbacks re-enter the notifier. Run under
// ThreadSanitizer this finds races and lock-order faults; everywhere it checks that a removed
// callback is never running or called once UnregisterCallback has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NotifierTestSupport.h"

namespace notifier_test {
namespace {

constexpr int kKeys = 8;
std::atomic<ZOROmniNotificationImpl*> gNotifiers[2] = {{nullptr}, {nullptr}};
std::atomic<uint64_t> gCalls{0};

std::string Key(int i) {
  return "k" + std::to_string(i);
}

void Counts(const char*, const char*) {
  ++gCalls;
}

// Adds and removes another key, and removes and re-adds its own, from inside the dispatch.
void Reenters(const char*, const char* key) {
  ++gCalls;
  ZOROmniNotificationImpl* n = gNotifiers[0].load();
  n->RegisterCallback("inner", &Counts);
  n->UnregisterCallback("inner");
  n->UnregisterCallback(key);
  n->RegisterCallback(key, &Reenters);
}

// Removes every key but the guard's, itself included, which often empties the registry and so
// makes the notifier close its connection from inside the library's handler.
void Empties(const char*, const char* key) {
  ++gCalls;
  ZOROmniNotificationImpl* n = gNotifiers[1].load();
  for (int i = 0; i < kKeys; ++i) n->UnregisterCallback(Key(i).c_str());
  n->UnregisterCallback("inner");
  n->UnregisterCallback("reenter");
  n->UnregisterCallback(key);
}

// The guard's callback must never run, or still be running, once its removal has returned.
std::atomic<bool> gGuardLive{false};
std::atomic<int> gGuardInside{0};
std::atomic<int> gViolations{0};
std::atomic<uint64_t> gGuardCalls{0};

void Guard(const char*, const char*) {
  ++gGuardInside;
  ++gGuardCalls;
  if (!gGuardLive.load()) ++gViolations;
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  if (!gGuardLive.load()) ++gViolations;
  --gGuardInside;
}

using StressTest = NotifierFixture;

TEST_F(StressTest, ConcurrentRegistrationRemovalAndReentrantDeliveryStaySound) {
  Track({"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "inner", "reenter", "emptier", "guard"});
  fake_notifapi::SetRecording(false);
  NotifierPtr first = MakeNotifier();
  NotifierPtr second = MakeNotifier();
  ASSERT_TRUE(first && second);
  gNotifiers[0] = first.get();
  gNotifiers[1] = second.get();
  // A handler is installed before the flood starts.
  ASSERT_EQ(first->RegisterCallback("k0", &Counts), 0);

  std::vector<std::string> floodKeys;
  for (int i = 0; i < kKeys; ++i) floodKeys.push_back(Key(i));
  for (const char* k : {"inner", "reenter", "emptier", "guard", "guard", "guard", "none"}) {
    floodKeys.emplace_back(k);
  }

  {
    fake_notifapi::Flood flood(floodKeys, 3);
    std::atomic<int> clientFailures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([t, &clientFailures] {
        for (int i = 0; i < 1500; ++i) {
          ZOROmniNotificationImpl* n = gNotifiers[(t + i) % 2].load();
          int r = n->RegisterCallback(Key((t * 7 + i) % kKeys).c_str(), &Counts);
          if (r != 0 && r != 1) ++clientFailures;
          r = n->UnregisterCallback(Key((t * 5 + i + 3) % kKeys).c_str());
          if (r != 0 && r != 1) ++clientFailures;
          if (i % 50 == t) n->RegisterCallback("reenter", &Reenters);
          if (i % 97 == t) n->RegisterCallback("emptier", &Empties);
        }
      });
    }
    std::thread guardian([] {
      ZOROmniNotificationImpl* n = gNotifiers[0].load();
      for (int i = 0; i < 300; ++i) {
        gGuardLive = true;
        if (n->RegisterCallback("guard", &Guard) != 0) ++gViolations;
        uint64_t seen = gGuardCalls.load();
        // Give the flood a chance to call it, without depending on it.
        for (int spin = 0; spin < 200 && gGuardCalls.load() == seen; ++spin) {
          std::this_thread::yield();
        }
        if (n->UnregisterCallback("guard") != 0) ++gViolations;
        gGuardLive = false;
        if (gGuardInside.load() != 0) ++gViolations;
      }
    });
    for (std::thread& c : clients) c.join();
    guardian.join();
    EXPECT_EQ(clientFailures.load(), 0);
    // Keep delivering a moment after the clients, so that late calls would be seen.
    uint64_t delivered = flood.Delivered();
    while (flood.Delivered() < delivered + 1000) std::this_thread::yield();
  }

  EXPECT_EQ(gViolations.load(), 0);
  EXPECT_EQ(gGuardInside.load(), 0);
  EXPECT_GT(gCalls.load(), 0u);
  gNotifiers[0] = nullptr;
  gNotifiers[1] = nullptr;
}

}  // namespace
}  // namespace notifier_test
