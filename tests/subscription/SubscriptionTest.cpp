// Subscription requests against the scripted HTTP client: the document, the request, the trace
// line and every way a request fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "FakeHttpClient.h"
#include "SendSubscriptionRequest.h"
#include "StdoutCapture.h"
#include "SubscriptionTestSupport.h"
#include "ZOROmniNotificationImpl.h"
#include "ZORSystemTesting.h"
#include "http/ZORHttpClient.h"

namespace {

using Json = nlohmann::ordered_json;

const char kServer[] = "https://notify.example.test";
const char kUser[] = "current-user";
const char kContentType[] = "Content-Type: application/json;charset=UTF-8\r\n";
const char kBypass[] = "x-omninotification-bypass: true\r\n";

// The document that a request is expected to carry, members in the order they are sent.
Json Document(const std::string& action, const std::string& token,
              const std::vector<std::string>& users) {
  Json userList = Json::array();
  for (const std::string& user : users) userList.push_back(user);
  Json data = Json::object();
  data["TokenID"] = token;
  data["action"] = action;
  data["UserList"] = userList;
  Json item = Json::object();
  item["type"] = "SUBSCRIPTION";
  item["platformID"] = "OnPremise";
  item["data"] = data;
  Json root = Json::object();
  root["items"] = Json::array({item});
  return root;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("Cloud");
    setenv("LumoraUrl", kServer, 1);
    setenv("ZOR_USER_ID", kUser, 1);
    zorfake::HttpFakeReset();
    _Notifier.reset(new ZOROmniNotificationImpl);
    ASSERT_NE(_Notifier, nullptr);
  }

  void TearDown() override {
    _Notifier.reset();
    unsetenv("LumoraUrl");
    unsetenv("ZOR_USER_ID");
  }

  // The one request the fake saw, parsed; the body's bytes are checked on the way.
  static Json SentDocument(size_t client = 0) {
    const std::vector<zorfake::HttpClientRecord> clients = zorfake::HttpFakeClients();
    if (clients.size() <= client || clients[client].posts.size() != 1) {
      ADD_FAILURE() << "no single post on client " << client;
      return Json();
    }
    const zorfake::HttpPostCall& post = clients[client].posts[0];
    EXPECT_FALSE(post.bodyNull);
    EXPECT_EQ(post.length, post.body.size());
    // The length covers the text, not a terminating zero.
    EXPECT_EQ(post.body.find('\0'), std::string::npos);
    return Json::parse(post.body, nullptr, false);
  }

  NotifierPtr _Notifier;
};

// Every way a request fails: E_FAIL, nothing printed, no client left alive, and the steps
// after the failing one not taken. A request that did resolve leaves the notifier's values
// cached; the null token resolves nothing, so a later request sees the changed environment.
TEST_F(SubscriptionTest, FailuresGiveEFailSilently) {
  struct Case {
    const char* name;
    bool nullToken;
    zorfake::HttpScript script;
    size_t clients;
    size_t headers;
    size_t posts;
  };
  zorfake::HttpScript refuseContentType;
  refuseContentType.refuseHeaderCall = 1;
  zorfake::HttpScript refuseBypass;
  refuseBypass.refuseHeaderCall = 2;
  zorfake::HttpScript postFailsWithText;
  postFailsWithText.postResult = -1;
  postFailsWithText.status = 503;
  postFailsWithText.response = std::string("{\"error\":\"unavailable\"}");
  zorfake::HttpScript postFailsWithoutText;
  postFailsWithoutText.postResult = -7;
  postFailsWithoutText.status = 0;
  postFailsWithoutText.response.reset();
  zorfake::HttpScript postWithoutText;
  postWithoutText.response.reset();
  const Case cases[] = {
      {"null token", true, zorfake::HttpScript(), 0, 0, 0},
      {"content type refused", false, refuseContentType, 1, 1, 0},
      {"bypass refused", false, refuseBypass, 1, 2, 0},
      {"post fails with a response text", false, postFailsWithText, 1, 2, 1},
      {"post fails without a response text", false, postFailsWithoutText, 1, 2, 1},
      {"post succeeds without a response text", false, postWithoutText, 1, 2, 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    zorfake::HttpFakeReset(c.script);
    HRESULT result = S_OK;
    std::string printed;
    {
      StdoutCapture capture;
      result = _Notifier->Subscribe(c.nullToken ? nullptr : "token-1", List({"alice"}));
      printed = capture.Finish();
    }
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(zorfake::HttpFakeLiveClients(), 0);
    const std::vector<zorfake::HttpClientRecord> clients = zorfake::HttpFakeClients();
    ASSERT_EQ(clients.size(), c.clients);
    for (const zorfake::HttpClientRecord& client : clients) {
      EXPECT_TRUE(client.destroyed);
      EXPECT_EQ(client.headers.size(), c.headers);
      EXPECT_EQ(client.posts.size(), c.posts);
    }

    setenv("LumoraUrl", "https://other.example.test", 1);
    setenv("ZOR_USER_ID", "other-user", 1);
    zorfake::HttpFakeReset();
    ASSERT_EQ(_Notifier->Subscribe("token-2", ZORListValZORString()), S_OK);
    const std::vector<zorfake::HttpClientRecord> after = zorfake::HttpFakeClients();
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(after[0].posts.size(), 1u);
    const bool resolvedBefore = !c.nullToken;
    EXPECT_EQ(after[0].posts[0].url,
              std::string(resolvedBefore ? kServer : "https://other.example.test") + "/api/notify");
    EXPECT_EQ(SentDocument(),
              Document("subscribe", "token-2", {resolvedBefore ? kUser : "other-user"}));
    TearDown();
  }
}

// What goes on the wire for a successful request: the client's arguments, the two header
// lines in order, the URL, the body and its format; then exactly one flushed trace line.
TEST_F(SubscriptionTest, SuccessfulRequestPostsDocumentAndPrintsTraceLine) {
  zorfake::HttpScript script;
  // Printed as a text, never read as a format.
  script.response = std::string("{\"status\":\"ok\",\"note\":\"100%s %n done\"}");
  zorfake::HttpFakeReset(script);

  HRESULT result = E_FAIL;
  std::string flushed;
  std::string printed;
  {
    StdoutCapture capture;
    result = _Notifier->Subscribe("token-1", ZORListValZORString());
    flushed = capture.Written();
    printed = capture.Finish();
  }
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(printed, TraceLine(*script.response));
  EXPECT_EQ(flushed, printed) << "the trace line was left in stdout's buffer";

  EXPECT_EQ(zorfake::HttpFakeLiveClients(), 0);
  const std::vector<zorfake::HttpClientRecord> clients = zorfake::HttpFakeClients();
  ASSERT_EQ(clients.size(), 1u);
  const zorfake::HttpClientRecord& client = clients[0];
  EXPECT_TRUE(client.destroyed);
  EXPECT_TRUE(client.userAgentNull);
  EXPECT_EQ(client.retries, 1);
  EXPECT_EQ(client.keepAlive, 1);
  ASSERT_EQ(client.headers.size(), 2u);
  EXPECT_EQ(client.headers[0].line, kContentType);
  EXPECT_EQ(client.headers[1].line, kBypass);
  for (const zorfake::HttpHeaderCall& header : client.headers) {
    EXPECT_EQ(header.flags, ZOR_HTTP_ADDREQ_FLAG_ADD);
  }
  ASSERT_EQ(client.posts.size(), 1u);
  const zorfake::HttpPostCall& post = client.posts[0];
  EXPECT_EQ(post.url, std::string(kServer) + "/api/notify");
  EXPECT_EQ(post.wait, 1);
  EXPECT_EQ(post.format, ZORHttpFormat_Json);
  EXPECT_TRUE(post.statusWasZero);
  EXPECT_TRUE(post.responseWasNull);
  EXPECT_TRUE(post.responseLengthWasZero);
  // An empty list stands for the current user alone.
  EXPECT_EQ(SentDocument(), Document("subscribe", "token-1", {kUser}));
}

// The answer comes from outside: what a terminal would act on is escaped in the trace line,
// everything else is shown as it came.
TEST_F(SubscriptionTest, TraceLineEscapesControlCharactersAndBytesThatAreNotUtf8) {
  const struct {
    const char* name;
    std::string response;
    std::string shown;
  } cases[] = {
      {"JSON as it is", R"({"status":"ok","note":"a \"quoted\" \\ path/x"})",
       R"({"status":"ok","note":"a \"quoted\" \\ path/x"})"},
      {"a forged line", "ok)\n=============> forged (x", "ok)\\n=============> forged (x"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escapes",
       "\x1b[2J\x1b]0;title\x07"
       "end",
       "\\x1b[2J\\x1b]0;title\\x07end"},
      {"other C0 controls and DEL", std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"C1 controls",
       "\xC2\x9B"
       "2J \xC2\x85",
       "\\u009b2J \\u0085"},
      {"UTF-8 beyond ASCII", "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x94 \xC2\xA0",
       "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x94 \xC2\xA0"},
      {"a byte that is never UTF-8", "a\xFFz", "a\\xffz"},
      {"a lone continuation byte", "a\x80z", "a\\x80z"},
      {"a cut sequence", "a\xE6\x9Dz", "a\\xe6\\x9dz"},
      {"a cut sequence at the end", "a\xF0\x9F\x94", "a\\xf0\\x9f\\x94"},
      {"an overlong encoding", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorfake::HttpScript script;
    script.response = c.response;
    zorfake::HttpFakeReset(script);
    HRESULT result = E_FAIL;
    std::string printed;
    {
      StdoutCapture capture;
      result = _Notifier->Subscribe("token-1", ZORListValZORString());
      printed = capture.Finish();
    }
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(printed, TraceLine(c.shown));
  }
}

// A filled list goes out as it is, in order, without the current user; texts with JSON's
// special characters and non-ASCII text come back unchanged from the sent document.
TEST_F(SubscriptionTest, UsersAndTokenGoOutUnaltered) {
  const std::string token = "tok\"en\\with\ttabs\x01 and \xC3\xA9t\xC3\xA9 \xE6\x9D\xB1";
  const std::vector<std::string> users = {"a\"quoted\"user", "back\\slash\nnewline\x1F",
                                          "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x94"};
  const ZORListValZORString list = List(users);
  ASSERT_EQ(_Notifier->Subscribe(token.c_str(), list), S_OK);
  EXPECT_EQ(SentDocument(), Document("subscribe", token, users));
  // The caller's list is its own.
  ASSERT_EQ(list.Size(), 3);
  EXPECT_EQ(std::string(list[1].ConvertToChar()), users[0]);
}

// Texts that are not UTF-8 cannot be written as JSON strings without replacing their bad bytes,
// which would make distinct tokens or users one and the same. Such a request fails before any
// client is made. The current user counts only when it stands for an empty list.
TEST_F(SubscriptionTest, TextsThatAreNotUtf8AreNotSent) {
  const std::string bad = "user-\xFF";
  const std::string alsoBad = "user-\xC3";  // the first byte of \xC3\xBF alone
  const struct {
    const char* name;
    std::string token;
    std::vector<std::string> users;
    const char* currentUser;
    const char* cloudInstance;  // cloud mode with this instance, or null for on premise
    bool sent;
  } cases[] = {
      {"token", "token-\xE6\x9D", {"alice"}, kUser, nullptr, false},
      {"token with a surrogate", "token-\xED\xA0\x80", {"alice"}, kUser, nullptr, false},
      {"one user among valid ones", "token-1", {"alice", bad, "bob"}, kUser, nullptr, false},
      {"another user", "token-1", {alsoBad}, kUser, nullptr, false},
      {"current user for an empty list", "token-1", {}, bad.c_str(), nullptr, false},
      {"current user not used", "token-1", {"alice"}, bad.c_str(), nullptr, true},
      {"platform identifier", "token-1", {"alice"}, kUser, "R1\xFF", false},
      {"valid cloud identifier", "token-1", {"alice"}, kUser, "R1132", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    setenv("ZOR_USER_ID", c.currentUser, 1);
    if (c.cloudInstance != nullptr) {
      setenv("Cloud", "1", 1);
      setenv("ZORRTCServer", "eu1-rtc1.example.test", 1);
      setenv("RQ_ONLINE_INSTANCE", c.cloudInstance, 1);
    }
    HRESULT result = S_OK;
    std::string printed;
    {
      StdoutCapture capture;
      result = _Notifier->Subscribe(c.token.c_str(), List(c.users));
      printed = capture.Finish();
    }
    if (c.sent) {
      EXPECT_EQ(result, S_OK);
      EXPECT_EQ(zorfake::HttpFakeClients().size(), 1u);
    } else {
      EXPECT_EQ(result, E_FAIL);
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(zorfake::HttpFakeClients().empty());
    }
    unsetenv("Cloud");
    unsetenv("ZORRTCServer");
    unsetenv("RQ_ONLINE_INSTANCE");
    TearDown();
  }
}

// A document that could not be built whole would still be valid JSON, saying something else
// (no users, no token): wherever the JSON writer runs out of memory, nothing is sent.
TEST_F(SubscriptionTest, DocumentThatFailedToBuildIsNotSent) {
  const Json expected = Document("subscribe", "token-1", {"alice", "bob"});
  int failures = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("step " + std::to_string(nth) + " of the JSON writer fails");
    zorfake::HttpFakeReset();
    HRESULT result = S_OK;
    std::string printed;
    {
      StdoutCapture capture;
      ZORSystemTesting_FailJsonAllocation(nth);
      result = _Notifier->Subscribe("token-1", List({"alice", "bob"}));
      ZORSystemTesting_FailJsonAllocation(0);
      printed = capture.Finish();
    }
    if (result == S_OK) {
      EXPECT_EQ(SentDocument(), expected);
      break;
    }
    ++failures;
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(zorfake::HttpFakeClients().empty());
    ASSERT_LT(nth, 1000) << "the request never succeeded";
  }
  EXPECT_GT(failures, 30);
}

TEST_F(SubscriptionTest, EmptyTokenIsSent) {
  ASSERT_EQ(_Notifier->Subscribe("", List({"bob"})), S_OK);
  EXPECT_EQ(SentDocument(), Document("subscribe", "", {"bob"}));
}

TEST_F(SubscriptionTest, UnsubscribeDiffersOnlyInAction) {
  const ZORListValZORString users = List({"alice", "bob"});
  ASSERT_EQ(_Notifier->Subscribe("token-1", users), S_OK);
  ASSERT_EQ(_Notifier->Unsubscribe("token-1", users), S_OK);
  Json subscribe = SentDocument(0);
  Json unsubscribe = SentDocument(1);
  EXPECT_EQ(unsubscribe, Document("unsubscribe", "token-1", {"alice", "bob"}));
  unsubscribe["items"][0]["data"]["action"] = "subscribe";
  EXPECT_EQ(unsubscribe, subscribe);

  const std::vector<zorfake::HttpClientRecord> clients = zorfake::HttpFakeClients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].posts[0].url, clients[1].posts[0].url);
}

// "/api/notify" is appended to the server URL as it comes.
TEST_F(SubscriptionTest, RequestUrlIsPlainConcatenation) {
  const struct {
    const char* serverURL;
    const char* requestURL;
  } cases[] = {
      {"https://notify.example.test/", "https://notify.example.test//api/notify"},
      {"http://127.0.0.1:8080/base", "http://127.0.0.1:8080/base/api/notify"},
      {"", "/api/notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverURL);
    SetUp();
    setenv("LumoraUrl", c.serverURL, 1);
    ASSERT_EQ(_Notifier->Subscribe("token-1", ZORListValZORString()), S_OK);
    const std::vector<zorfake::HttpClientRecord> clients = zorfake::HttpFakeClients();
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(clients[0].posts.size(), 1u);
    EXPECT_EQ(clients[0].posts[0].url, c.requestURL);
    TearDown();
  }
}

// The server URL ends where "/api/notify" begins: a query or a fragment there would take the
// request to another path (a '#' cuts "/api/notify" off the request altogether), credentials
// would go out as authentication. Such a request fails before any client is made.
TEST_F(SubscriptionTest, ServerUrlWithQueryFragmentOrCredentialsIsRefused) {
  const struct {
    const char* serverURL;
    bool sent;
  } cases[] = {
      {"https://notify.example.test/base?tenant=1", false},
      {"https://notify.example.test/?", false},
      {"https://notify.example.test/base#", false},
      {"https://notify.example.test#top", false},
      {"https://user:secret@notify.example.test/base", false},
      {"https://user@notify.example.test", false},
      {"https://:secret@notify.example.test:8443", false},
      // An '@' in the path and an escaped '?' are neither.
      {"https://notify.example.test/team@site", true},
      {"https://notify.example.test/what%3F", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverURL);
    SetUp();
    setenv("LumoraUrl", c.serverURL, 1);
    HRESULT result = S_OK;
    std::string printed;
    {
      StdoutCapture capture;
      result = _Notifier->Subscribe("token-1", List({"alice"}));
      printed = capture.Finish();
    }
    if (c.sent) {
      EXPECT_EQ(result, S_OK);
      ASSERT_EQ(zorfake::HttpFakeClients().size(), 1u);
      EXPECT_EQ(zorfake::HttpFakeClients()[0].posts[0].url,
                std::string(c.serverURL) + "/api/notify");
    } else {
      EXPECT_EQ(result, E_FAIL);
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(zorfake::HttpFakeClients().empty());
    }
    TearDown();
  }
}

// Each request makes its own client, so neither header line is carried twice.
TEST_F(SubscriptionTest, EachRequestHasItsOwnClientAndHeaders) {
  std::string printed;
  {
    StdoutCapture capture;
    EXPECT_EQ(_Notifier->Subscribe("token-1", ZORListValZORString()), S_OK);
    EXPECT_EQ(_Notifier->Unsubscribe("token-1", ZORListValZORString()), S_OK);
    printed = capture.Finish();
  }
  EXPECT_EQ(printed, TraceLine("{}") + TraceLine("{}"));
  const std::vector<zorfake::HttpClientRecord> clients = zorfake::HttpFakeClients();
  ASSERT_EQ(clients.size(), 2u);
  for (const zorfake::HttpClientRecord& client : clients) {
    EXPECT_TRUE(client.destroyed);
    ASSERT_EQ(client.headers.size(), 2u);
    EXPECT_EQ(client.headers[0].line, kContentType);
    EXPECT_EQ(client.headers[1].line, kBypass);
    EXPECT_EQ(client.posts.size(), 1u);
  }
}

// The request function on its own: it uses exactly what it is given, notifier or not.
TEST_F(SubscriptionTest, SendSubscriptionRequestUsesItsArguments) {
  ASSERT_EQ(SendSubscriptionRequest("http://h.test/x", "unsubscribe", "t", "OnPremise",
                                    List({"u1", "u2", "u3"}), ZORString("ignored")),
            S_OK);
  EXPECT_EQ(SentDocument(), Document("unsubscribe", "t", {"u1", "u2", "u3"}));
  ASSERT_EQ(zorfake::HttpFakeClients().size(), 1u);
  EXPECT_EQ(zorfake::HttpFakeClients()[0].posts[0].url, "http://h.test/x");
}

// Requests of many threads through one notifier: each gets its own client and one whole
// trace line.
TEST_F(SubscriptionTest, ConcurrentRequests) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::string printed;
  {
    StdoutCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
          EXPECT_EQ(_Notifier->Subscribe(token.c_str(), List({"u"})), S_OK);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    printed = capture.Finish();
  }
  std::string expected;
  for (int n = 0; n < kThreads * kEach; ++n) expected += TraceLine("{}");
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(zorfake::HttpFakeClients().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(zorfake::HttpFakeLiveClients(), 0);
}

}  // namespace
