// Hosts using the shipped module, with the real libraries, against the local server: the ways a
// host may stop using it while notifications are still being delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "DevServer.h"
#include "TestEnvironment.h"
#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationServices.h"

namespace {

using namespace std::chrono_literals;

class HostScenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(_Server.Start(zor::devserver::ServerOptions{}, &error)) << error;
    _Env.Set("LumoraUrl", _Server.BaseUrl());
    _Env.Unset("Cloud");
    _Env.Set("ZOR_USER_ID", "host-tester");
  }
  void TearDown() override {
    { ZOROmniNotificationServices releasesTheProcessWideNotifier; }
  }

  zor::devserver::DevServer _Server;
  zor_test::ScopedEnvironment _Env;
};

std::mutex HostLock;

// Takes `lock` within `limit`, by polling: ThreadSanitizer does not follow the timed waits of
// std::timed_mutex.
bool LockWithin(std::mutex& lock, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
std::atomic<bool> NeedsLockStarted{false};

void NeedsTheHostLock(const char*, const char*) {
  NeedsLockStarted = true;
  // Bounded, so that a removal that waited for this call without a bound would end the deadlock
  // after a while (and fail the test) rather than hang it.
  if (LockWithin(HostLock, 20s)) HostLock.unlock();
}

// The host removes its callback while holding a lock that the running callback needs; the
// removal is the last, so the connection closes too. Both must come back.
TEST_F(HostScenarios, RemovalWhileHoldingALockTheRunningCallbackNeedsReturns) {
  _Env.Set("ZOR_NOTIFIER_UNREGISTER_WAIT_MS", "300");
  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(notifier, nullptr);
  ASSERT_EQ(notifier->RegisterCallback("host.lock", &NeedsTheHostLock), 0);
  ASSERT_TRUE(_Server.WaitForClients(1, 10s));

  std::mutex stepLock;
  std::condition_variable stepChanged;
  bool holding = false;
  bool returned = false;
  int result = -2;
  std::thread host([&] {
    std::lock_guard<std::mutex> held(HostLock);
    {
      std::lock_guard<std::mutex> lock(stepLock);
      holding = true;
    }
    stepChanged.notify_all();
    while (!NeedsLockStarted.load()) std::this_thread::sleep_for(1ms);
    const int r = notifier->UnregisterCallback("host.lock");
    std::lock_guard<std::mutex> lock(stepLock);
    result = r;
    returned = true;
    stepChanged.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(stepLock);
    ASSERT_TRUE(stepChanged.wait_for(lock, 10s, [&] { return holding; }));
  }
  zor::devserver::PublishRequest request;
  request.key = "host.lock";
  request.payload = "needs the lock";
  EXPECT_EQ(_Server.Publish(request), 1U);
  {
    std::unique_lock<std::mutex> lock(stepLock);
    EXPECT_TRUE(stepChanged.wait_for(lock, 15s, [&] { return returned; }))
        << "UnregisterCallback is still waiting for the call it deadlocks with";
  }
  host.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(_Server.WaitForClients(0, 10s)) << "the last removal closes the connection";
  notifier->Release();
}

// A host that returns from main while connected, notifications flooding in: delivery stops as
// the process begins to exit, before the host's globals are destroyed (the child checks that
// its callback never meets them destroyed).
TEST_F(HostScenarios, ReturningFromMainWhileNotificationsArriveCallsNothingLate) {
  zor_test::ChildProcess child(
      {ZOR_EXIT_HOST_PATH},
      {{"LumoraUrl", _Server.BaseUrl()}, {"ZOR_USER_ID", "exit-tester"}, {"Cloud", std::nullopt}});
  ASSERT_TRUE(child.WaitForOut("ready", 30s)) << child.Err();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    zor::devserver::PublishRequest request;
    request.key = "exit.flood";
    request.payload = "flood";
    while (!stop.load()) {
      _Server.Publish(request);
      std::this_thread::sleep_for(200us);
    }
  });
  const std::optional<int> exitCode = child.WaitForExit(60s);
  stop = true;
  flood.join();
  EXPECT_EQ(exitCode, std::optional<int>(0)) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("received"), std::string::npos) << child.Out();
}

}  // namespace
