// Hosts using the shipped module, with the real libraries, against the local server: the ways a
// host may stop using it while notifications are still being delivered, and a registration that
// brings a lost connection back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DevServer.h"
#include "TestEnvironment.h"
#include "TestingDevServer.h"
#include "Wait.h"
#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationServices.h"

namespace {

using namespace std::chrono_literals;
using zor_test::LockWithin;
using zor_test::WaitUntil;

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

  zor::devserver::TestingDevServer _Server;
  zor_test::ScopedEnvironment _Env;
};

std::mutex HostLock;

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

// What the resume scenario's callbacks were given, in order.
std::mutex ResumeLock;
std::vector<std::string> ResumePayloads;

void RecordPayload(const char* payload, const char*) {
  std::lock_guard<std::mutex> lock(ResumeLock);
  ResumePayloads.emplace_back(payload);
}

bool WaitForPayloads(const std::vector<std::string>& expected) {
  return WaitUntil([&] {
    std::lock_guard<std::mutex> lock(ResumeLock);
    return ResumePayloads == expected;
  });
}

// The sessions the server keeps, by id.
std::vector<std::string> SessionIds(const zor::devserver::DevServer& server) {
  std::vector<std::string> ids;
  const nlohmann::json state = nlohmann::json::parse(server.StateJson());
  for (const auto& session : state["sessions"]) {
    ids.push_back(session["id"].get<std::string>());
  }
  return ids;
}

// The host registers a callback while the library waits out its backoff after a loss: the
// module's Connect on the same handle resumes the session, and what was published while the
// connection was down arrives. Once the host has removed its last callback, the clean close
// has ended the session, and the next registration begins a new one.
TEST_F(HostScenarios, ARegistrationDuringTheBackoffResumesTheSession) {
  // The library's own attempt is up to a minute away.
  _Env.Set("QEM_NOTIF_RECONNECT_MIN_MS", "60000");
  _Env.Set("QEM_NOTIF_RECONNECT_MAX_MS", "60000");
  {
    std::lock_guard<std::mutex> lock(ResumeLock);
    ResumePayloads.clear();
  }
  zor::devserver::PublishRequest request;
  request.key = "resume.a";
  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(notifier, nullptr);
  ASSERT_EQ(notifier->RegisterCallback("resume.a", &RecordPayload), 0);
  ASSERT_TRUE(_Server.WaitForClients(1, 10s));
  const std::vector<std::string> first = SessionIds(_Server);
  ASSERT_EQ(first.size(), 1U);

  // The library sees the end of the connection on loopback at once; the module asks it only
  // when it registers. The library's own attempt is drawn from [0, 60 s]: when it came within
  // the pause, the loss is made again, so that the registration below meets the backoff.
  std::uint64_t hellos = 1;
  for (int losses = 1;; ++losses) {
    EXPECT_EQ(_Server.DropClients(), 1U);
    std::this_thread::sleep_for(1s);
    const std::uint64_t now = _Server.HellosAccepted();
    if (now == hellos) break;
    ASSERT_LT(losses, 5) << "the library reconnected within a second after every loss";
    hellos = now;
    ASSERT_TRUE(_Server.WaitForClients(1, 10s));
  }
  request.payload = "while down";
  EXPECT_EQ(_Server.Publish(request), 0U);
  ASSERT_EQ(notifier->RegisterCallback("resume.b", &RecordPayload), 0);
  EXPECT_TRUE(WaitForPayloads({"while down"}));
  EXPECT_EQ(SessionIds(_Server), first);
  EXPECT_EQ(_Server.HellosAccepted(), hellos + 1);

  EXPECT_EQ(notifier->UnregisterCallback("resume.a"), 0);
  EXPECT_EQ(notifier->UnregisterCallback("resume.b"), 0);
  ASSERT_TRUE(_Server.WaitForClients(0, 10s));
  EXPECT_TRUE(WaitUntil([&] { return SessionIds(_Server).empty(); }))
      << "the clean close left the session waiting";
  request.payload = "while away";
  EXPECT_EQ(_Server.Publish(request), 0U);
  ASSERT_EQ(notifier->RegisterCallback("resume.a", &RecordPayload), 0);
  ASSERT_TRUE(_Server.WaitForClients(1, 10s));
  request.payload = "back";
  EXPECT_EQ(_Server.Publish(request), 1U);
  EXPECT_TRUE(WaitForPayloads({"while down", "back"}));
  const std::vector<std::string> second = SessionIds(_Server);
  ASSERT_EQ(second.size(), 1U);
  EXPECT_NE(second, first);
  notifier->UnregisterCallback("resume.a");
  notifier->Release();
}

}  // namespace
