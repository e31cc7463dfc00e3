// The callback registry's own results and its delivery, without a notifier in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "NotifierTestSupport.h"
#include "Wait.h"

namespace notifier_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zor_test::LockWithin;

using RegistryTest = NotifierFixture;

TEST_F(RegistryTest, AddAndRemoveResultsAndRemainingCounts) {
  Track({"b", "a", "ab", "Key", "key"});
  EXPECT_EQ(AddCallback("b", &CallbackA), 0);
  EXPECT_EQ(AddCallback("a", &CallbackA), 0);
  // A key that is already present gives 1 and adds no entry, which is why the six calls here leave
  // five entries.
  EXPECT_EQ(AddCallback("b", &CallbackB), 1);
  // Keys are compared whole and byte for byte.
  EXPECT_EQ(AddCallback("ab", &CallbackA), 0);
  EXPECT_EQ(AddCallback("Key", &CallbackA), 0);
  EXPECT_EQ(AddCallback("key", &CallbackB), 0);

  // 99 is a value no removal here can give, so the checks show that a removal that finds nothing
  // still writes the count.
  uint32_t remaining = 99;
  EXPECT_EQ(RemoveCallback("c", remaining), 1);
  EXPECT_EQ(remaining, 5u);
  EXPECT_EQ(RemoveCallback("a", remaining), 0);
  EXPECT_EQ(remaining, 4u);
  EXPECT_EQ(RemoveCallback("a", remaining), 1);
  EXPECT_EQ(remaining, 4u);
  for (const char* key : {"b", "ab", "Key", "key"}) {
    EXPECT_EQ(RemoveCallback(key, remaining), 0) << key;
  }
  EXPECT_EQ(remaining, 0u);
  remaining = 99;
  EXPECT_EQ(RemoveCallback("b", remaining), 1) << "an empty registry";
  EXPECT_EQ(remaining, 0u);
}

TEST_F(RegistryTest, DispatchCallsOnlyTheEqualKeyWithPayloadThenKey) {
  Track({"a", "ab", "", "Key"});
  ASSERT_EQ(AddCallback("ab", &CallbackA), 0);
  ASSERT_EQ(AddCallback("a", &CallbackB), 0);
  ASSERT_EQ(AddCallback("", &CallbackA), 0);
  ASSERT_EQ(AddCallback("Key", &CallbackB), 0);

  ZORDispatchOnSystemNotification(nullptr, "first", "a");
  ZORDispatchOnSystemNotification(reinterpret_cast<void*>(0x1234), "second", "ab");
  ZORDispatchOnSystemNotification(nullptr, "third", "key");    // no entry: case matters
  ZORDispatchOnSystemNotification(nullptr, nullptr, nullptr);  // null texts read as empty
  DispatchNotification("fifth", "Key");
  EXPECT_THAT(Recorder::Take(),
              ElementsAre(Received{"B", "first", "a"}, Received{"A", "second", "ab"},
                          Received{"A", "", ""}, Received{"B", "fifth", "Key"}));
}

// The handler copies its texts into strings that its thread keeps from one notification to the
// next: a notification handled from inside a callback must leave the running call's texts alone,
// and texts that grow past the kept buffers or shrink again arrive whole.
const char* const kInnerPayload = "the inner payload, much longer than the outer one";
void DispatchesAgainThenRecords(const char* payload, const char* key) {
  const std::string before = std::string(payload) + "|" + key;
  ZORDispatchOnSystemNotification(nullptr, kInnerPayload, "inner");
  Recorder::Add("outer", payload, key);
  Recorder::Add(before == std::string(payload) + "|" + key ? "unchanged" : "overwritten", "", "");
}

TEST_F(RegistryTest, HandlerCalledFromInsideACallbackLeavesTheRunningCallsTextsAlone) {
  Track({"outer", "inner", "sizes"});
  ASSERT_EQ(AddCallback("outer", &DispatchesAgainThenRecords), 0);
  ASSERT_EQ(AddCallback("inner", &CallbackA), 0);
  ASSERT_EQ(AddCallback("sizes", &CallbackB), 0);

  ZORDispatchOnSystemNotification(nullptr, "short", "outer");
  EXPECT_THAT(Recorder::Take(),
              ElementsAre(Received{"A", kInnerPayload, "inner"},
                          Received{"outer", "short", "outer"}, Received{"unchanged", "", ""}));

  const std::string large(40000, 'x');
  for (const std::string& payload : {std::string("ab"), large, std::string("c"),
                                     std::string(300, 'y'), std::string(), large + "z"}) {
    ZORDispatchOnSystemNotification(nullptr, payload.c_str(), "sizes");
    EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"B", payload, "sizes"})) << payload.size();
  }
}

// The library's entries refuse what they cannot use, and change nothing then; a removal that
// finds nothing hands out no removal to wait for.
TEST_F(RegistryTest, EntriesRefuseNullArgumentsAndChangeNothing) {
  Track({"k"});
  ASSERT_EQ(AddCallback("k", &CallbackA), 0);
  EXPECT_EQ(ZORDispatchAddCallback(nullptr, &CallbackB), -1);
  EXPECT_EQ(ZORDispatchAddCallback("other", nullptr), -1);

  uint32_t remaining = 99;
  ZORDispatchRemoval* removal = nullptr;
  EXPECT_EQ(ZORDispatchRemoveCallback(nullptr, &remaining, &removal), -1);
  EXPECT_EQ(ZORDispatchRemoveCallback("k", nullptr, &removal), -1);
  EXPECT_EQ(ZORDispatchRemoveCallback("k", &remaining, nullptr), -1);
  EXPECT_EQ(remaining, 99u);
  EXPECT_EQ(ZORDispatchCallbackCount(), 1u);

  removal = reinterpret_cast<ZORDispatchRemoval*>(&remaining);  // overwritten with null
  EXPECT_EQ(ZORDispatchRemoveCallback("absent", &remaining, &removal), 1);
  EXPECT_EQ(removal, nullptr);
  EXPECT_EQ(remaining, 1u);
  ZORDispatchWaitForRemovedCallback(nullptr, "absent");

  ZORDispatchOnSystemNotification(nullptr, "p", "k");
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "p", "k"}));
}

std::atomic<int> gUnloadCalls{0};
void CountsCalls(const char*, const char*) {
  ++gUnloadCalls;
}

// One delivery before the end of the scope shows that the registry was working; the count then
// stays at 1, so destruction called neither entry.
TEST(RegistryLifetime, DestroyingARegistryReleasesItsEntriesWithoutCallingThem) {
  {
    NotificationCallbackRegistry registry;
    ASSERT_EQ(registry.Add("one", &CountsCalls), 0);
    ASSERT_EQ(registry.Add("two", &CountsCalls), 0);
    registry.Dispatch("p", "one");
    ASSERT_EQ(gUnloadCalls.load(), 1);
  }
  EXPECT_EQ(gUnloadCalls.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Once UnregisterCallback has returned, the removed callback is neither running nor called.

std::mutex gSlowMutex;
std::condition_variable gSlowChanged;
bool gSlowStarted = false;  // guarded by gSlowMutex
std::atomic<bool> gSlowFinished{false};
std::atomic<int> gSlowCalls{0};

void SlowCallback(const char*, const char*) {
  ++gSlowCalls;
  {
    std::lock_guard<std::mutex> lock(gSlowMutex);
    gSlowStarted = true;
  }
  gSlowChanged.notify_all();
  // Keeps the call running long enough for the removal to start while it is under way; without the
  // pause the callback could be over before there is anything to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gSlowFinished = true;
}

TEST_F(RegistryTest, UnregisterWaitsForARunningCallOnAnotherThread) {
  Track({"slow", "keeps"});
  NotifierPtr n = MakeNotifier();
  ASSERT_EQ(n->RegisterCallback("slow", &SlowCallback), 0);
  // Keeps the connection open, so that the delivery below reaches the registry.
  ASSERT_EQ(n->RegisterCallback("keeps", &CallbackA), 0);
  std::thread delivery = fake_notifapi::DeliverAsync("p", "slow");
  {
    std::unique_lock<std::mutex> lock(gSlowMutex);
    ASSERT_TRUE(gSlowChanged.wait_for(lock, std::chrono::seconds(10), [] { return gSlowStarted; }));
  }

  EXPECT_EQ(n->UnregisterCallback("slow"), 0);
  EXPECT_TRUE(gSlowFinished.load()) << "UnregisterCallback returned while the callback ran";
  delivery.join();

  ASSERT_EQ(fake_notifapi::Deliver("again", "slow"), 1);
  EXPECT_EQ(gSlowCalls.load(), 1);
}

// A removal from inside a callback does not wait for the callback itself.
NotifierPtr* gSelfRemover = nullptr;
void RemovesItselfAndReturns(const char*, const char* key) {
  (*gSelfRemover)->UnregisterCallback(key);
  // Recorded after UnregisterCallback has returned, so the entry's presence proves that the
  // removal did not wait for this very call.
  Recorder::Add("removed", "", key);
}

TEST_F(RegistryTest, RemovalFromInsideTheCallbackDoesNotWaitForItself) {
  Track({"self", "keeps"});
  NotifierPtr n = MakeNotifier();
  gSelfRemover = &n;
  ASSERT_EQ(n->RegisterCallback("self", &RemovesItselfAndReturns), 0);
  ASSERT_EQ(n->RegisterCallback("keeps", &CallbackA), 0);
  ASSERT_EQ(fake_notifapi::Deliver("p", "self"), 1);
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"removed", "", "self"}));
  ASSERT_EQ(fake_notifapi::Deliver("p", "self"), 1);
  EXPECT_THAT(Recorder::Take(), IsEmpty());
  gSelfRemover = nullptr;
}

// ---------------------------------------------------------------------------------------------
// A host that removes a callback while it holds a lock that the running call of it needs: the
// removal waits for the call only up to its bound, then returns and says so.

std::mutex gHostLock;

std::atomic<bool> gNeedsLockStarted{false};
std::atomic<int> gNeedsLockCalls{0};

void NeedsTheHostLock(const char*, const char*) {
  ++gNeedsLockCalls;
  // Reported before the lock is tried, since the host waits for this flag while holding that lock.
  gNeedsLockStarted = true;
  // Bounded, so that a removal that waits for this call without a bound ends the deadlock after
  // a while (failing the test) instead of hanging it.
  if (LockWithin(gHostLock, std::chrono::seconds(20))) gHostLock.unlock();
}

TEST_F(RegistryTest, RemovalByAHostHoldingALockTheCallbackNeedsReturnsAfterTheBoundAndWarns) {
  const char* key = "dead\x1b[31mlock\n";
  Track({key, "keeps"});
  _Env.Set(kUnregisterWaitSetting, "200");
  NotifierPtr n = MakeNotifier();
  ASSERT_EQ(n->RegisterCallback(key, &NeedsTheHostLock), 0);
  ASSERT_EQ(n->RegisterCallback("keeps", &CallbackA), 0);

  std::mutex stepLock;
  std::condition_variable stepChanged;
  bool hostHoldsLock = false;
  bool removalReturned = false;
  int result = -2;
  StderrCapture capture;
  std::thread host([&] {
    std::lock_guard<std::mutex> held(gHostLock);
    {
      std::lock_guard<std::mutex> lock(stepLock);
      hostHoldsLock = true;
    }
    stepChanged.notify_all();
    while (!gNeedsLockStarted.load()) std::this_thread::yield();
    const int r = n->UnregisterCallback(key);
    std::lock_guard<std::mutex> lock(stepLock);
    result = r;
    removalReturned = true;
    stepChanged.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(stepLock);
    ASSERT_TRUE(
        stepChanged.wait_for(lock, std::chrono::seconds(10), [&] { return hostHoldsLock; }));
  }
  std::thread delivery = fake_notifapi::DeliverAsync("p", key);
  {
    std::unique_lock<std::mutex> lock(stepLock);
    EXPECT_TRUE(stepChanged.wait_for(lock, std::chrono::seconds(10), [&] {
      return removalReturned;
    })) << "UnregisterCallback is still waiting for the call it deadlocks with";
  }
  host.join();
  delivery.join();
  EXPECT_EQ(result, 0);

  const std::string warning = capture.Text();
  EXPECT_NE(warning.find("UnregisterCallback(\"dead\\x1b[31mlock\\n\")"), std::string::npos)
      << warning;
  EXPECT_NE(warning.find(kUnregisterWaitSetting), std::string::npos) << warning;
  EXPECT_EQ(warning.find('\x1b'), std::string::npos) << "a raw control character was logged";
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;

  ASSERT_EQ(fake_notifapi::Deliver("again", key), 1);
  EXPECT_EQ(gNeedsLockCalls.load(), 1) << "the removed callback was called again";
}

TEST(UnregisterWaitSetting, DigitsFromOneToIntMaxElseTheDefault) {
  ModuleEnvironment env;
  struct Case {
    const char* text;
    long expected;
  };
  const long d = kDefaultUnregisterWaitMs;
  // INT_MAX is accepted and one more falls back to the default, as do twenty nines, which would
  // overflow even a 64-bit number. Leading zeros do not mean octal: 0042 gives 42, not 34. Signs,
  // blanks, units and exponents are refused rather than read up to the first odd character, so 5ms
  // does not give 5.
  for (const Case& c :
       {Case{nullptr, d}, Case{"1", 1}, Case{"350", 350}, Case{"0042", 42},
        Case{"2147483647", INT_MAX}, Case{"2147483648", d}, Case{"99999999999999999999", d},
        Case{"0", d}, Case{"", d}, Case{"-5", d}, Case{"+5", d}, Case{" 5", d}, Case{"5 ", d},
        Case{"5ms", d}, Case{"1e3", d}}) {
    env.Set(kUnregisterWaitSetting, c.text);
    EXPECT_EQ(UnregisterWaitMilliseconds(), c.expected) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
}  // namespace notifier_test
