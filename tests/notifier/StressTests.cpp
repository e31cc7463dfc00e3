// Several client threads register and remove callbacks on three notifiers, and one more makes
// short-lived notifiers of its own, while the fake library delivers from threads of its own at
// full speed, and callbacks re-enter the notifier. Run under ThreadSanitizer this finds races and
// lock-order faults; everywhere it checks that a removed callback is never running or called
// once UnregisterCallback has returned, and that the module never holds a second connection.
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
constexpr int kNotifiers = 3;
std::atomic<ZOROmniNotificationImpl*> gNotifiers[kNotifiers] = {{nullptr}, {nullptr}, {nullptr}};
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
  std::vector<NotifierPtr> notifiers;
  for (int i = 0; i < kNotifiers; ++i) {
    notifiers.push_back(MakeNotifier());
    ASSERT_TRUE(notifiers.back());
    gNotifiers[i] = notifiers.back().get();
  }
  // The connection is up before the flood starts.
  ASSERT_EQ(notifiers[2]->RegisterCallback("k0", &Counts), 0);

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
          ZOROmniNotificationImpl* n = gNotifiers[(t + i) % kNotifiers].load();
          int r = n->RegisterCallback(Key((t * 7 + i) % kKeys).c_str(), &Counts);
          if (r != 0 && r != 1) ++clientFailures;
          r = n->UnregisterCallback(Key((t * 5 + i + 3) % kKeys).c_str());
          if (r != 0 && r != 1) ++clientFailures;
          if (i % 50 == t) n->RegisterCallback("reenter", &Reenters);
          if (i % 97 == t) n->RegisterCallback("emptier", &Empties);
        }
      });
    }
    // Notifiers that go while callbacks registered through them stay, and others come.
    std::thread transient([&clientFailures] {
      for (int i = 0; i < 300; ++i) {
        NotifierPtr n = MakeNotifier();
        const int r = n->RegisterCallback(Key(i % kKeys).c_str(), &Counts);
        if (r != 0 && r != 1) ++clientFailures;
      }
    });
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
    transient.join();
    guardian.join();
    EXPECT_EQ(clientFailures.load(), 0);
    // Keep delivering a moment after the clients, so that late calls would be seen: over a
    // connection that nothing closes any more.
    notifiers[0]->UnregisterCallback("emptier");
    notifiers[0]->UnregisterCallback("reenter");
    EXPECT_GE(notifiers[1]->RegisterCallback("k0", &Counts), 0);
    const uint64_t delivered = flood.Delivered();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (flood.Delivered() < delivered + 1000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_GE(flood.Delivered(), delivered + 1000);
    EXPECT_EQ(flood.MostConnectionsReached(), 1) << "a notification reached two connections";
    EXPECT_LE(fake_notifapi::LiveHandles(), 1);
  }

  EXPECT_EQ(gViolations.load(), 0);
  EXPECT_EQ(gGuardInside.load(), 0);
  EXPECT_GT(gCalls.load(), 0u);
  for (auto& n : gNotifiers) n = nullptr;
}

}  // namespace
}  // namespace notifier_test
