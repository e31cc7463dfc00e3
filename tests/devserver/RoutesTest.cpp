// The routes as functions from a request to an answer, with the subscription book behind them and
// fake links in place of client sockets: who a publish reaches, what a subscription document
// changes, and which requests are refused before any route sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Documents.h"
#include "Routes.h"
#include "ServerLog.h"
#include "SubscriptionBook.h"

namespace zor_test {
namespace {

using namespace zor::devserver;
using Json = nlohmann::json;

// A client "socket" that keeps what it was given.
class RecordingLink : public ClientLink {
 public:
  void Deliver(std::shared_ptr<const std::string> frame, bool) override {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(*frame);
  }
  void DeliverNumbered(std::shared_ptr<const std::string> frame, std::uint64_t seq) override {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(NumberedFrame(*frame, seq));
  }
  void Cut(std::string) override {}
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

class RoutesTest : public testing::Test {
 protected:
  RoutesTest() : options_(Normalized(ServerOptions())), log_(false, nullptr) {}

  std::shared_ptr<RecordingLink> Connect(const std::string& user, const std::string& platform) {
    auto link = std::make_shared<RecordingLink>();
    ClientInfo info;
    info.user = user;
    info.platformID = platform;
    book_.Add(link, info);
    return link;
  }

  HttpAnswer Post(const std::string& target, const std::string& body,
                  std::optional<std::string> origin = std::nullopt) {
    HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.host = "127.0.0.1:8765";
    request.origin = std::move(origin);
    request.body = body;
    return routes_.Answer(request);
  }

  HttpAnswer Subscribe(const std::string& platform, const std::string& token,
                       const std::vector<std::string>& users, const char* action = "subscribe") {
    const Json item{{"type", "SUBSCRIPTION"},
                    {"platformID", platform},
                    {"data", {{"TokenID", token}, {"action", action}, {"UserList", users}}}};
    return Post("/Omninotification/api/notify", Json{{"items", {item}}}.dump());
  }

  ServerOptions options_;
  ServerLog log_;
  SubscriptionBook book_;
  Routes routes_{options_, "http://127.0.0.1:8765", book_, log_};
};

// A publish reaches everyone, the users named, or the users subscribed to the token (on the
// platform given, when one is): each client's link gets the notification frame, and the answer
// and the state's log say how many that was.
TEST_F(RoutesTest, APublishReachesTheClientsItNamesAndIsLogged) {
  auto aliceP = Connect("alice", "P");
  auto bobP = Connect("bob", "P");
  auto bobQ = Connect("bob", "Q");
  ASSERT_EQ(Subscribe("P", "T", {"bob", "carol"}).status, 200);
  ASSERT_EQ(Subscribe("Q", "T", {"bob"}).status, 200);
  ASSERT_EQ(Subscribe("Q", "T", {"bob"}, "unsubscribe").status, 200);

  struct Case {
    const char* body;
    std::size_t delivered;
    std::vector<RecordingLink*> reached;
  };
  const Case cases[] = {
      {R"({"key":"k","payload":"1"})", 3, {aliceP.get(), bobP.get(), bobQ.get()}},
      {R"({"key":"k","payload":"2","users":["bob"]})", 2, {bobP.get(), bobQ.get()}},
      {R"({"key":"k","payload":"3","users":["bob"],"platformID":"Q"})", 1, {bobQ.get()}},
      {R"({"key":"k","payload":"4","token":"T"})", 1, {bobP.get()}},
      {R"({"key":"k","payload":"5","token":"T","platformID":"Q"})", 0, {}},
      {R"({"key":"k","payload":"6","users":[]})", 0, {}},
  };
  std::map<RecordingLink*, std::vector<std::string>> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpAnswer answer = Post("/api/publish", c.body);
    EXPECT_EQ(answer.status, 200);
    // "reached" says what the number is; "delivered" stays for the clients that read it.
    EXPECT_EQ(Json::parse(answer.body),
              (Json{{"delivered", c.delivered}, {"reached", c.delivered}}));
    const Json doc = Json::parse(c.body);
    for (RecordingLink* link : c.reached) {
      expected[link].push_back(
          NumberedFrame(NotificationFrame(doc["key"], doc["payload"]), expected[link].size() + 1));
    }
  }
  for (RecordingLink* link : {aliceP.get(), bobP.get(), bobQ.get()}) {
    EXPECT_EQ(link->Frames(), expected[link]);
  }

  const Json state = Json::parse(book_.StateJson());
  ASSERT_EQ(state["published"].size(), std::size(cases));
  EXPECT_EQ(state["published"][3]["token"], "T");
  EXPECT_EQ(state["published"][3]["delivered"], 1);
  EXPECT_EQ(state["published"][2]["users"], Json::array({"bob"}));
  EXPECT_EQ(state["subscriptions"],
            Json::parse(R"([{"platformID":"P","token":"T","users":["bob","carol"]}])"));
}

// Nothing is applied or sent for a refused request: a foreign page's, a rebinding name's, a
// document with one bad item, a route asked with the wrong method.
TEST_F(RoutesTest, RefusedRequestsChangeNothing) {
  auto alice = Connect("alice", "P");
  const std::string publish = R"({"key":"k","payload":"p"})";
  EXPECT_EQ(Post("/api/publish", publish, "http://evil.example").status, 403);
  EXPECT_EQ(Post("/api/publish", publish, "http://127.0.0.1:1").status, 403);
  HttpRequest rebound;
  rebound.method = "POST";
  rebound.target = "/api/publish";
  rebound.host = "rebound.example:8765";
  rebound.body = publish;
  EXPECT_EQ(routes_.Answer(rebound).status, 403);
  EXPECT_TRUE(alice->Frames().empty());

  Json twoItems = Json::parse(R"({"items":[
      {"type":"SUBSCRIPTION","platformID":"P","data":{"TokenID":"T","action":"subscribe","UserList":["alice"]}},
      {"type":"SUBSCRIPTION","platformID":"P","data":{"TokenID":"T","action":"maybe","UserList":["alice"]}}]})");
  const HttpAnswer refused = Post("/api/notify", twoItems.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body),
            (Json{{"error", "action must be subscribe or unsubscribe"}}));
  EXPECT_EQ(Json::parse(book_.StateJson())["subscriptions"], Json::array());

  HttpRequest get;
  get.method = "GET";
  get.target = "/api/publish";
  const HttpAnswer wrongMethod = routes_.Answer(get);
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.Header("Allow"), "POST");
  EXPECT_EQ(Json::parse(book_.StateJson())["published"], Json::array());

  // The page's own origin, by address or by the name it was loaded under, is accepted.
  EXPECT_EQ(Post("/api/publish", publish, "http://127.0.0.1:8765").status, 200);
  EXPECT_EQ(alice->Frames().size(), 1U);
}

// The -v log names every refused request with its reason, and each subscription change with
// its token and users.
TEST(RoutesLog, NamesEveryRefusalAndSubscriptionChange) {
  std::vector<std::string> lines;
  const ServerOptions options = Normalized(ServerOptions());
  const ServerLog log(true, [&lines](const std::string& line) { lines.push_back(line); });
  SubscriptionBook book;
  const Routes routes(options, "http://127.0.0.1:8765", book, log);
  const auto ask = [&](const char* method, const char* target, const std::string& body,
                       std::optional<std::string> origin = std::nullopt) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.host = "127.0.0.1:8765";
    request.origin = std::move(origin);
    request.body = body;
    request.peer = "127.0.0.1:5000";
    lines.clear();
    const int status = routes.Answer(request).status;
    return std::make_pair(status, lines.empty() ? std::string() : lines.back());
  };
  const std::string huge(kClientFrameLimit, 'x');
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::optional<std::string> origin;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/publish", "{}", std::nullopt, 400,
       "refused POST /api/publish from 127.0.0.1:5000: 400 "},
      {"POST", "/api/publish", R"({"key":"k","payload":"p"})", "http://evil.example", 403,
       "refused POST /api/publish from 127.0.0.1:5000: 403 Origin http://evil.example refused"},
      {"GET", "/nowhere", "", std::nullopt, 404,
       "refused GET /nowhere from 127.0.0.1:5000: 404 no such route"},
      {"DELETE", "/api/state", "", std::nullopt, 405,
       "refused DELETE /api/state from 127.0.0.1:5000: 405 method not allowed"},
      {"POST", "/api/publish", R"({"key":"k","payload":")" + huge + R"("})", std::nullopt, 413,
       "refused POST /api/publish from 127.0.0.1:5000: 413 the notification would be a frame"},
      {"POST", "/api/notify",
       R"({"items":[{"type":"SUBSCRIPTION","platformID":"P","data":{"TokenID":"T","action":"subscribe","UserList":["alice","bob"]}}]})",
       std::nullopt, 200, "[omninotify-server] subscribed alice, bob to token T on platform P"},
      {"POST", "/api/notify",
       R"({"items":[{"type":"SUBSCRIPTION","platformID":"P","data":{"TokenID":"T","action":"unsubscribe","UserList":["bob"]}}]})",
       std::nullopt, 200, "[omninotify-server] unsubscribed bob from token T on platform P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto [status, line] = ask(c.method, c.target, c.body, c.origin);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
  }
  // Nothing refused, nothing changed: no line.
  EXPECT_EQ(ask("GET", "/api/state", "").second, "");
}

// HEAD is answered as GET, header fields included, and marked to go without its body; the event
// stream's answer is whole rather than a stream.
TEST_F(RoutesTest, HeadIsAnsweredAsGetWithoutTheBody) {
  for (const char* target : {"/api/state", "/", "/console/console.js", "/api/events"}) {
    SCOPED_TRACE(target);
    HttpRequest get;
    get.method = "GET";
    get.target = target;
    HttpRequest head = get;
    head.method = "HEAD";
    const HttpAnswer got = routes_.Answer(get);
    const HttpAnswer headed = routes_.Answer(head);
    EXPECT_EQ(headed.status, got.status);
    EXPECT_EQ(headed.contentType, got.contentType);
    EXPECT_EQ(headed.headers, got.headers);
    EXPECT_EQ(headed.body.size(), got.body.size());
    EXPECT_TRUE(headed.headOnly);
    EXPECT_FALSE(got.headOnly);
    EXPECT_EQ(headed.then, HttpAnswer::Then::respond);
  }
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/api/publish";
  const HttpAnswer refused = routes_.Answer(head);
  EXPECT_EQ(refused.status, 405);
  EXPECT_TRUE(refused.headOnly);
}

// The notification socket is opened only for an upgrade, and only from an accepted origin.
TEST_F(RoutesTest, TheSocketRouteAsksForTheUpgrade) {
  HttpRequest request;
  request.method = "GET";
  request.target = "/Omninotification/api/socket";
  EXPECT_EQ(routes_.Answer(request).status, 426);
  request.upgrade = true;
  const HttpAnswer upgrade = routes_.Answer(request);
  EXPECT_EQ(upgrade.status, 101);
  EXPECT_EQ(upgrade.then, HttpAnswer::Then::openNotificationSocket);
  request.origin = "http://evil.example";
  const HttpAnswer foreign = routes_.Answer(request);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.then, HttpAnswer::Then::respond);
}

// The console's page and files come from the program, with a policy that keeps other sites'
// scripts and frames out; its event stream is asked for with GET only.
TEST_F(RoutesTest, TheConsoleIsServedFromTheProgram) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/Omninotification/?x=1", 200, "text/html; charset=utf-8"},
      {"GET", "/console/console.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/Omninotification/console/console.css", 200, "text/css; charset=utf-8"},
      {"GET", "/console/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/console/../DevServer.cpp", 404, "application/json"},
      {"POST", "/", 405, "application/json"},
      {"GET", "/Omninotification", 308, "application/json"},
      {"GET", "/api/events", 200, "text/event-stream"},
      {"POST", "/api/events", 405, "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    const HttpAnswer answer = routes_.Answer(request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.contentType, c.contentType);
    const bool page = c.status == 200 && c.contentType != std::string("text/event-stream");
    EXPECT_EQ(answer.Header("Content-Security-Policy").empty(), !page);
    if (page) {
      EXPECT_NE(answer.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
                std::string::npos);
    }
    EXPECT_EQ(answer.then == HttpAnswer::Then::streamState,
              c.contentType == std::string("text/event-stream"));
  }
  HttpRequest bare;
  bare.method = "GET";
  bare.target = "/Omninotification";
  EXPECT_EQ(routes_.Answer(bare).Header("Location"), "/Omninotification/");
}

// The state's log keeps the first 1000 bytes of each payload, cut before a character that would
// not fit whole, and says how long the payload was: text within the limit stays as it is.
TEST_F(RoutesTest, ThePublishedLogCutsPayloadsOnWholeCharacters) {
  std::string e400;
  for (int i = 0; i < 400; ++i) e400 += "\u00e9";
  const std::size_t limit = SubscriptionBook::kPayloadKept;
  const std::string a(limit, 'a');
  struct Case {
    std::string payload;
    std::size_t kept;  // bytes
  };
  const Case cases[] = {
      {e400, 800},                              // 400 x U+00E9, 2 bytes each
      {a.substr(1) + "\u00e9", limit - 1},      // 2 bytes over the limit by one
      {a.substr(2) + "\u20ac", limit - 2},      // 3 bytes
      {a.substr(3) + "\U0001F600", limit - 3},  // 4 bytes
      {a + "\u00e9", limit},                    // cut between characters
      {a.substr(1) + "\u00e9" + a, limit - 1},  // and more after it
      {a.substr(2) + "\u00e9", limit},          // fits exactly
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Post("/api/publish", Json{{"key", "k"}, {"payload", c.payload}}.dump()).status, 200);
  }
  const Json state = Json::parse(book_.StateJson());
  ASSERT_EQ(state["published"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string kept = state["published"][i]["payload"];
    EXPECT_EQ(kept, cases[i].payload.substr(0, cases[i].kept));
    EXPECT_EQ(state["published"][i]["payloadBytes"], cases[i].payload.size());
  }
}

// Clients that reconnect without resuming leave a session behind each time; the book keeps a
// bounded number of them, forgetting the one down longest first.
TEST_F(RoutesTest, SessionsWaitingForAResumeAreBounded) {
  const auto ready = [](const Joined&) { return std::string("{}"); };
  std::vector<ResumeRequest> names;
  for (std::size_t i = 0; i <= SubscriptionBook::kDroppedSessionsKept; ++i) {
    ClientInfo info;
    info.user = "flapping";
    const Joined joined = book_.Join(std::make_shared<RecordingLink>(), info, std::nullopt, ready);
    names.push_back(ResumeRequest{joined.session, 0, joined.secret});
    book_.Remove(joined.id, SubscriptionBook::Ending::dropped);
  }
  const Json state = Json::parse(book_.StateJson());
  ASSERT_EQ(state["sessions"].size(), SubscriptionBook::kDroppedSessionsKept);
  for (const Json& session : state["sessions"]) EXPECT_NE(session["id"], names.front().session);

  ClientInfo info;
  info.user = "flapping";
  EXPECT_FALSE(book_.Join(std::make_shared<RecordingLink>(), info, names.front(), ready).resumed);
  EXPECT_TRUE(book_.Join(std::make_shared<RecordingLink>(), info, names.back(), ready).resumed);
}

// Only sessions whose connection is down count against that bound: one resumed since, and one
// closed cleanly, leave room for as many others.
TEST_F(RoutesTest, ResumedAndClosedSessionsLeaveTheBoundToTheOthers) {
  const auto ready = [](const Joined&) { return std::string("{}"); };
  ClientInfo info;
  info.user = "steady";
  const Joined first = book_.Join(std::make_shared<RecordingLink>(), info, std::nullopt, ready);
  book_.Remove(first.id, SubscriptionBook::Ending::dropped);
  const ResumeRequest resume{first.session, 0, first.secret};
  ASSERT_TRUE(book_.Join(std::make_shared<RecordingLink>(), info, resume, ready).resumed);
  const Joined closed = book_.Join(std::make_shared<RecordingLink>(), info, std::nullopt, ready);
  book_.Remove(closed.id, SubscriptionBook::Ending::closedCleanly);

  info.user = "flapping";
  std::vector<std::string> down;
  for (std::size_t i = 0; i < SubscriptionBook::kDroppedSessionsKept; ++i) {
    const Joined joined = book_.Join(std::make_shared<RecordingLink>(), info, std::nullopt, ready);
    down.push_back(joined.session);
    book_.Remove(joined.id, SubscriptionBook::Ending::dropped);
  }
  const Json state = Json::parse(book_.StateJson());
  ASSERT_EQ(state["sessions"].size(), SubscriptionBook::kDroppedSessionsKept + 1);
  EXPECT_EQ(state["sessions"][0]["id"], first.session);
  EXPECT_EQ(state["sessions"][1]["id"], down.front());
}

// "ready" is written by hand for the hexadecimal names the server draws; any other name still
// makes a document that reads back as it was given.
TEST(ReadyFrame, ReadsBackWhateverTheNames) {
  const std::pair<std::string, std::string> names[] = {
      {"0123abcd", "ffee"}, {"a\"b", "c\\d"}, {"line\nbreak", "\x01"}, {"caf\u00e9", ""}};
  for (const auto& [session, secret] : names) {
    SCOPED_TRACE(session);
    for (const bool resumed : {false, true}) {
      const Json ready =
          Json::parse(ReadyFrame(std::chrono::milliseconds(250), session, resumed, secret));
      EXPECT_EQ(ready, (Json{{"type", "ready"},
                             {"heartbeatMs", 250},
                             {"session", session},
                             {"resumed", resumed},
                             {"secret", secret}}));
    }
  }
  EXPECT_FALSE(Json::parse(ReadyFrame(std::chrono::milliseconds(0), "ab", false, "cd"))
                   .contains("heartbeatMs"));
}

}  // namespace
}  // namespace zor_test
