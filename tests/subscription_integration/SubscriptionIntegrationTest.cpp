// Subscription requests through the real HTTP client to the local notification server: the
// server applies what it receives, and its answer is what the trace line shows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DevServer.h"
#include "StdoutCapture.h"
#include "SubscriptionTestSupport.h"
#include "ZOROmniNotificationImpl.h"
#include "http_test_server.h"

namespace {

using Json = nlohmann::json;

class SubscriptionIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(_Server.Start(zor::devserver::ServerOptions(), &error)) << error;
    unsetenv("Cloud");
    setenv("LumoraUrl", _Server.BaseUrl().c_str(), 1);
    setenv("ZOR_USER_ID", "alice", 1);
    // A request that goes wrong fails within the test's time, never hangs it.
    setenv("ZOR_HTTP_TIMEOUT_MS", "10000", 1);
    setenv("ZOR_HTTP_CONNECT_TIMEOUT_MS", "5000", 1);
  }

  void TearDown() override {
    _Server.Stop();
    unsetenv("LumoraUrl");
    unsetenv("ZOR_USER_ID");
  }

  static NotifierPtr NewNotifier() { return NotifierPtr(new ZOROmniNotificationImpl); }

  // The server's subscriptions, as its state route gives them.
  Json Subscriptions() const { return Json::parse(_Server.StateJson())["subscriptions"]; }

  // One request with standard output captured: its result and what it printed.
  template <typename Call>
  static std::pair<HRESULT, std::string> Captured(Call call) {
    StdoutCapture capture;
    const HRESULT result = call();
    return {result, capture.Finish()};
  }

  zor::devserver::DevServer _Server;
};

TEST_F(SubscriptionIntegrationTest, SubscribeAndUnsubscribeAreApplied) {
  NotifierPtr notifier = NewNotifier();
  ASSERT_NE(notifier, nullptr);
  const std::string zoe = "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC";

  auto [result, printed] = Captured([&] {
    return notifier->Subscribe("token-A", List({"bob", zoe}));
  });
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(printed, TraceLine(R"({"status":"ok","subscribed":2})"));
  EXPECT_EQ(Subscriptions(), Json::parse(R"([{"platformID":"OnPremise","token":"token-A",
                                              "users":["Zo\u00eb \u6771\u4eac","bob"]}])"));

  // An empty list stands for the current user.
  std::tie(result, printed) =
      Captured([&] { return notifier->Subscribe("token-A", ZORListValZORString()); });
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(printed, TraceLine(R"({"status":"ok","subscribed":3})"));

  std::tie(result, printed) = Captured([&] {
    return notifier->Unsubscribe("token-A", List({"bob", zoe}));
  });
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(printed, TraceLine(R"({"status":"ok","subscribed":1})"));
  EXPECT_EQ(Subscriptions(), Json::parse(R"([{"platformID":"OnPremise","token":"token-A",
                                              "users":["alice"]}])"));

  std::tie(result, printed) =
      Captured([&] { return notifier->Unsubscribe("token-A", ZORListValZORString()); });
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(printed, TraceLine(R"({"status":"ok","subscribed":0})"));
  EXPECT_EQ(Subscriptions(), Json::array());
}

// A request the server refuses (here: a body over its size limit, answered 413 with an error
// body) fails silently, and changes nothing on the server.
TEST_F(SubscriptionIntegrationTest, RefusedRequestFailsSilently) {
  NotifierPtr notifier = NewNotifier();
  ASSERT_NE(notifier, nullptr);
  const std::string hugeToken(2 * 1024 * 1024, 't');
  const auto [result, printed] =
      Captured([&] { return notifier->Subscribe(hugeToken.c_str(), List({"bob"})); });
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Subscriptions(), Json::array());
}

// No server listening: the request fails silently.
TEST_F(SubscriptionIntegrationTest, UnreachableServerFailsSilently) {
  NotifierPtr notifier = NewNotifier();
  ASSERT_NE(notifier, nullptr);
  _Server.Stop();
  const auto [result, printed] =
      Captured([&] { return notifier->Subscribe("token-A", List({"bob"})); });
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(printed, "");
}

// A scripted server in place of the notification server, for answers it never gives.
class ScriptedServerTest : public SubscriptionIntegrationTest {
 protected:
  // One Subscribe against `server` mounted at `serverURL`: its result and what it printed.
  static std::pair<HRESULT, std::string> SubscribeAt(const std::string& serverURL) {
    setenv("LumoraUrl", serverURL.c_str(), 1);
    NotifierPtr notifier = NewNotifier();
    if (!notifier) return {E_FAIL, "no notifier"};
    return Captured([&] { return notifier->Subscribe("token-A", List({"bob"})); });
  }
};

// The answer goes whole into the trace line, so one far larger than any answer of the service
// fails the request instead of being taken into memory and printed.
TEST_F(ScriptedServerTest, OversizedAnswerFailsSilently) {
  const std::string huge(2 * 1024 * 1024, 'x');
  zor_test::HttpTestServer server([&](const zor_test::HttpRequestRecord&) {
    return zor_test::HttpScriptedReply::Status(200, huge);
  });
  const auto [result, printed] = SubscribeAt(server.Url(""));
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// What the server URL must not hold is refused before anything is sent, and no credential is
// ever printed.
TEST_F(ScriptedServerTest, ServerUrlWithQueryFragmentOrCredentialsSendsNothing) {
  zor_test::HttpTestServer server(nullptr);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  for (const std::string& serverURL : {
           "http://" + hostPort + "/base?tenant=1",
           "http://" + hostPort + "/base#",
           "http://" + hostPort + "#/elsewhere",
           "http://user:secret@" + hostPort + "/base",
       }) {
    SCOPED_TRACE(serverURL);
    const auto [result, printed] = SubscribeAt(serverURL);
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(printed, "");
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

}  // namespace
