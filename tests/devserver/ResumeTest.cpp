// Sessions on the development server, through raw WebSocket peers: every notification numbered
// in its session, a resume that replays exactly what was missed and then goes on live (also
// when that is more than the client's send queue holds), each reason a resume is refused, a
// session that only the client that began it can resume, a session taken over from a
// connection still open, a clean close that ends the session, the bound on what all sessions
// keep together, and the sessions in the state document.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DevServer.h"
#include "RawPeer.h"
#include "SubscriptionBook.h"
#include "TestingDevServer.h"
#include "Wait.h"

namespace zor_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zor::devserver::DevServer;
using zor::devserver::PublishRequest;
using zor::devserver::ServerOptions;
using zor::devserver::TestingDevServer;

void StartServer(DevServer& server, const ServerOptions& options = ServerOptions()) {
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
}

// Opens `ws`, says hello (with a resume when `resume` is an object) and returns the ready frame
// parsed; null when something else or nothing came.
Json Hello(RawWebSocket& ws, std::uint16_t port, const std::string& user,
           const std::string& platform = "P", const Json& resume = Json(), int receiveBuffer = 0) {
  if (ws.Open(port, "/api/socket", {}, receiveBuffer) != 101) return Json();
  Json hello{{"type", "hello"}, {"user", user}, {"platformID", platform}};
  if (!resume.is_null()) hello["resume"] = resume;
  if (!ws.Send(hello.dump())) return Json();
  const auto answer = ws.Read(kWait);
  if (!answer) return Json();
  Json ready = Json::parse(answer->payload, nullptr, false);
  return ready.value("type", "") == "ready" ? ready : Json();
}

std::size_t PublishToAll(DevServer& server, const std::string& payload) {
  PublishRequest request;
  request.key = "k";
  request.payload = payload;
  return server.Publish(request);
}

std::size_t PublishTo(DevServer& server, const std::string& user, const std::string& payload) {
  PublishRequest request;
  request.key = "k";
  request.payload = payload;
  request.users.emplace(1, user);
  return server.Publish(request);
}

// The next `count` notifications as (seq, payload); fewer when the connection went quiet.
std::vector<std::pair<std::uint64_t, std::string>> Notifications(RawWebSocket& ws,
                                                                 std::size_t count) {
  std::vector<std::pair<std::uint64_t, std::string>> got;
  while (got.size() < count) {
    const auto frame = ws.Read(kWait);
    if (!frame) break;
    const Json n = Json::parse(frame->payload, nullptr, false);
    if (n.value("type", "") != "notification") continue;  // heartbeats
    got.emplace_back(n.value("seq", std::uint64_t{0}), n.value("payload", ""));
  }
  return got;
}

using Seen = std::vector<std::pair<std::uint64_t, std::string>>;

// What the resume of the session a ready named asks for: its session and secret, and `seq`.
Json ResumeOf(const Json& ready, std::uint64_t seq) {
  return Json{{"session", ready["session"]}, {"seq", seq}, {"secret", ready["secret"]}};
}

// What a notification published with this key and payload costs against the bound of what all
// sessions keep together, in one session.
std::size_t NotificationCost(const std::string& key, const std::string& payload) {
  return Json{{"type", "notification"}, {"key", key}, {"payload", payload}}.dump().size() +
         zor::devserver::SubscriptionBook::kFrameCost +
         zor::devserver::SubscriptionBook::kEntryCost;
}

Json SessionInState(const DevServer& server, const std::string& id) {
  const Json state = Json::parse(server.StateJson());
  for (const Json& session : state["sessions"]) {
    if (session["id"] == id) return session;
  }
  return Json();
}

// Numbers go up by one from 1 in each session, whoever publishes; after a loss, the resume
// replays exactly what came after the client's seq, in order, then goes on live. What is
// published while the connection is down is kept but counts as delivered to no one.
TEST(DevServerResume, ReplaysWhatWasMissedInOrderThenGoesOnLive) {
  TestingDevServer server;
  StartServer(server);
  const std::uint16_t port = server.Port();
  auto first = std::make_unique<RawWebSocket>();
  const Json ready = Hello(*first, port, "alice");
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["resumed"], false);
  const std::string session = ready["session"];
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
  const std::string secret = ready["secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
  RawWebSocket other;
  const Json otherReady = Hello(other, port, "bob");
  EXPECT_NE(otherReady["session"], session);
  EXPECT_NE(otherReady["secret"], secret);

  for (const char* payload : {"1", "2", "3"}) ASSERT_EQ(PublishTo(server, "alice", payload), 1u);
  EXPECT_EQ(Notifications(*first, 3), (Seen{{1, "1"}, {2, "2"}, {3, "3"}}));
  // Another session counts on its own.
  ASSERT_EQ(PublishTo(server, "bob", "b"), 1u);
  EXPECT_EQ(Notifications(other, 1), (Seen{{1, "b"}}));

  ASSERT_EQ(server.DropClients(), 2u);
  EXPECT_TRUE(server.Clients().empty());
  EXPECT_TRUE(first->WaitForEnd(kWait));
  first.reset();
  for (const char* payload : {"4", "5"}) EXPECT_EQ(PublishTo(server, "alice", payload), 0u);

  // The client took 1 only (2 and 3 were still in its queue when it was lost).
  RawWebSocket again;
  const Json resumed = Hello(again, port, "alice", "P", ResumeOf(ready, 1));
  EXPECT_EQ(resumed, (Json{{"type", "ready"},
                           {"heartbeatMs", 15000},
                           {"session", session},
                           {"resumed", true},
                           {"secret", ready["secret"]}}));
  EXPECT_EQ(Notifications(again, 4), (Seen{{2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}}));
  EXPECT_EQ(PublishTo(server, "alice", "6"), 1u);
  EXPECT_EQ(Notifications(again, 1), (Seen{{6, "6"}}));
  ASSERT_EQ(server.Clients().size(), 1u);
  EXPECT_EQ(server.Clients()[0].session, session);
}

// Publishers on several threads at once: the client still sees 1, 2, 3, ... with nothing out of
// order (a lower number after a higher one is a duplicate to the library and dropped).
TEST(DevServerResume, NumbersArriveInOrderWhateverThreadsPublish) {
  DevServer server;
  StartServer(server);
  RawWebSocket ws;
  ASSERT_FALSE(Hello(ws, server.Port(), "alice").is_null());
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) PublishTo(server, "alice", "x");
    });
  }
  for (auto& publisher : publishers) publisher.join();
  const Seen got = Notifications(ws, kThreads * kEach);
  ASSERT_EQ(got.size(), std::size_t{kThreads * kEach});
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, i + 1) << "at " << i;
}

// Each reason a resume cannot be granted gives a new session, resumed:false, and nothing
// replayed: the next notification is the new session's first. Five were published on the old
// session while it was connected (the client took all five), two more once it was dropped.
TEST(DevServerResume, ARefusedResumeBeginsANewSession) {
  enum class Secret { right, none, wrong, notAString };
  struct Case {
    const char* what;
    std::size_t historyMax;
    std::size_t historyMaxBytes;
    std::chrono::milliseconds historyKeep;
    std::chrono::milliseconds waitBeforeResume;
    const char* user;
    const char* platform;
    bool knownSession;
    std::uint64_t seq;
    bool resumed;
    Secret secret = Secret::right;
    std::size_t totalMaxBytes = ServerOptions().historyTotalMaxBytes;
  };
  const ServerOptions defaults;
  const auto keep = defaults.historyKeep;
  const auto bytes = defaults.historyMaxBytes;
  // What one notification of these costs against the bound of all sessions together.
  const std::size_t cost = NotificationCost("k", "1");
  const Case cases[] = {
      {"granted: the control case", 10, bytes, keep, 0ms, "alice", "P", true, 5, true},
      {"granted: the oldest kept is the next one", 3, bytes, keep, 0ms, "alice", "P", true, 4,
       true},
      {"unknown session", 10, bytes, keep, 0ms, "alice", "P", false, 5, false},
      {"another user", 10, bytes, keep, 0ms, "bob", "P", true, 5, false},
      {"another platform", 10, bytes, keep, 0ms, "alice", "Q", true, 5, false},
      {"no secret", 10, bytes, keep, 0ms, "alice", "P", true, 5, false, Secret::none},
      {"a wrong secret", 10, bytes, keep, 0ms, "alice", "P", true, 5, false, Secret::wrong},
      {"a secret that is no text", 10, bytes, keep, 0ms, "alice", "P", true, 5, false,
       Secret::notAString},
      {"overrun by count", 3, bytes, keep, 0ms, "alice", "P", true, 3, false},
      {"overrun by bytes", 10, 150, keep, 0ms, "alice", "P", true, 3, false},
      {"granted: all sessions together keep just enough", 10, bytes, keep, 0ms, "alice", "P", true,
       3, true, Secret::right, 4 * cost},
      {"overrun by what all sessions keep together", 10, bytes, keep, 0ms, "alice", "P", true, 3,
       false, Secret::right, 4 * cost - 1},
      {"a seq higher than the session sent", 10, bytes, keep, 0ms, "alice", "P", true, 8, false},
      {"expired", 10, bytes, 200ms, 700ms, "alice", "P", true, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevServer server;
    ServerOptions options;
    options.historyMax = c.historyMax;
    options.historyMaxBytes = c.historyMaxBytes;
    options.historyKeep = c.historyKeep;
    options.historyTotalMaxBytes = c.totalMaxBytes;
    StartServer(server, options);
    const std::uint16_t port = server.Port();
    Json first;
    {
      RawWebSocket ws;
      first = Hello(ws, port, "alice");
      for (int i = 1; i <= 5; ++i) PublishTo(server, "alice", std::to_string(i));
      ASSERT_EQ(Notifications(ws, 5).size(), 5u);
    }  // no close frame
    const std::string session = first["session"];
    ASSERT_TRUE(server.WaitForClients(0, kWait));
    for (const char* payload : {"6", "7"}) PublishTo(server, c.user, payload);
    std::this_thread::sleep_for(c.waitBeforeResume);

    RawWebSocket again;
    Json resume = ResumeOf(first, c.seq);
    if (!c.knownSession) resume["session"] = std::string(32, 'a');
    if (c.secret == Secret::none) resume.erase("secret");
    if (c.secret == Secret::wrong) resume["secret"] = std::string(64, '0');
    if (c.secret == Secret::notAString) resume["secret"] = 1;
    const Json ready = Hello(again, port, c.user, c.platform, resume);
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["resumed"], c.resumed);
    if (c.resumed) {
      EXPECT_EQ(ready["session"], session);
      EXPECT_EQ(ready["secret"], first["secret"]);
      Seen missed;
      for (std::uint64_t seq = c.seq + 1; seq <= 7; ++seq)
        missed.emplace_back(seq, std::to_string(seq));
      EXPECT_EQ(Notifications(again, missed.size()), missed);
    } else {
      EXPECT_NE(ready["session"], session);
      EXPECT_NE(ready["session"], resume["session"]);
      EXPECT_NE(ready["secret"], first["secret"]);
      PublishTo(server, c.user, "new");
      EXPECT_EQ(Notifications(again, 1), (Seen{{1, "new"}}));
    }
    if (c.historyKeep < keep) {
      EXPECT_TRUE(SessionInState(server, session).is_null());
    }
  }
}

// Anyone on the machine can read each session's name, user and platform (the state, the event
// stream, the log); a hello that claims them without the secret the session's "ready" gave its
// client is someone else's: it begins a session of its own and is replayed nothing, while the
// session's client stays connected, receives on, and can still resume. The secret shows nowhere.
TEST(DevServerResume, OnlyTheClientThatBeganASessionCanResumeIt) {
  // Before the server, which logs until it has stopped.
  std::mutex logMu;
  std::string logged;
  DevServer server;
  ServerOptions options;
  options.verbose = true;
  options.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    logged += line + "\n";
  };
  StartServer(server, options);
  const std::uint16_t port = server.Port();
  auto victim = std::make_unique<RawWebSocket>();
  const Json ready = Hello(*victim, port, "alice");
  const std::string secret = ready["secret"];
  for (const char* payload : {"1", "2"}) ASSERT_EQ(PublishTo(server, "alice", payload), 1u);
  ASSERT_EQ(Notifications(*victim, 2), (Seen{{1, "1"}, {2, "2"}}));

  const HttpReply state = Http(port, "GET", "/api/state");
  ASSERT_EQ(state.status, 200);
  const Json shown = Json::parse(state.body)["sessions"].at(0);
  ASSERT_EQ(shown["id"], ready["session"]);
  RawStream events;
  ASSERT_TRUE(events.Open(
      port, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  ASSERT_TRUE(events.ReadUntil(shown["id"].get<std::string>(), kWait));

  const Json claims[] = {
      {{"session", shown["id"]}, {"seq", 0}},
      {{"session", shown["id"]}, {"seq", 0}, {"secret", ""}},
      {{"session", shown["id"]}, {"seq", 0}, {"secret", std::string(secret.size(), '0')}},
      {{"session", shown["id"]}, {"seq", 0}, {"secret", secret.substr(0, secret.size() - 1)}},
  };
  std::uint64_t next = 3;
  for (const Json& claim : claims) {
    SCOPED_TRACE(claim.dump());
    RawWebSocket thief;
    const Json answer = Hello(thief, port, shown["user"], shown["platformID"], claim);
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["resumed"], false);
    EXPECT_NE(answer["session"], ready["session"]);
    EXPECT_NE(answer["secret"], secret);
    // Nothing of the session comes first, and its client goes on receiving.
    const std::string payload = std::to_string(next);
    ASSERT_EQ(PublishTo(server, "alice", payload), 2u);
    EXPECT_EQ(Notifications(thief, 1), (Seen{{1, payload}}));
    EXPECT_EQ(Notifications(*victim, 1), (Seen{{next, payload}}));
    ++next;
  }
  const Json after = SessionInState(server, ready["session"]);
  EXPECT_EQ(after["connected"], true);
  EXPECT_EQ(after["client"], shown["client"]);

  // Its own client, with the secret, still resumes it after a loss.
  victim.reset();  // no close frame
  ASSERT_TRUE(server.WaitForClients(0, kWait));
  PublishTo(server, "alice", "missed");
  RawWebSocket back;
  const Json resumed = Hello(back, port, "alice", "P", ResumeOf(ready, next - 1));
  EXPECT_EQ(resumed["resumed"], true);
  EXPECT_EQ(resumed["session"], ready["session"]);
  EXPECT_EQ(Notifications(back, 1), (Seen{{next, "missed"}}));

  EXPECT_EQ(Http(port, "GET", "/api/state").body.find(secret), std::string::npos);
  EXPECT_EQ(events.Received().find(secret), std::string::npos);
  std::lock_guard<std::mutex> lock(logMu);
  EXPECT_NE(logged.find(ready["session"].get<std::string>()), std::string::npos) << logged;
  EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
}

// A client that missed more than its send queue holds, all of it still kept, gets all of it: the
// replay goes out as the queue drains, in order, and what is published meanwhile comes after it.
// The client reads through a small receive buffer, so that the server's writes have to wait.
TEST(DevServerResume, AReplayLargerThanTheSendQueueGoesOutWholeThenLive) {
  const struct {
    const char* what;
    std::size_t maxQueueBytes;
    std::size_t maxQueueFrames;
    int missed;
    std::size_t payloadBytes;
    // The live frames, published before the client reads anything: they must fit the queue
    // together, since the kernel's buffers may have taken the whole replay by then, and then
    // they wait in the queue of a client that does not read.
    int live;
  } cases[] = {
      {"eight times the queue's bytes", 64 * 1024, 100000, 64, 8 * 1024, 4},
      {"ten times the queue's frames", 16 * 1024 * 1024, 40, 400, 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DevServer server;
    ServerOptions options;
    options.maxQueueBytes = c.maxQueueBytes;
    options.maxQueueFrames = c.maxQueueFrames;
    StartServer(server, options);
    Json first;
    {
      RawWebSocket ws;
      first = Hello(ws, server.Port(), "alice");
      ASSERT_FALSE(first.is_null());
    }  // no close frame
    ASSERT_TRUE(server.WaitForClients(0, kWait));
    const auto payloadOf = [&](int i) {
      return std::to_string(i) + std::string(c.payloadBytes, 'x');
    };
    for (int i = 1; i <= c.missed; ++i) PublishTo(server, "alice", payloadOf(i));

    RawWebSocket again;
    const Json ready = Hello(again, server.Port(), "alice", "P", ResumeOf(first, 0), 4096);
    ASSERT_EQ(ready["resumed"], true);
    for (int i = c.missed + 1; i <= c.missed + c.live; ++i) {
      EXPECT_EQ(PublishTo(server, "alice", payloadOf(i)), 1u);
    }
    const Seen got = Notifications(again, static_cast<std::size_t>(c.missed + c.live));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.missed + c.live));
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].first, i + 1) << "at " << i;
      ASSERT_EQ(got[i].second, payloadOf(static_cast<int>(i + 1))) << "at " << i;
    }
    EXPECT_EQ(server.Clients().size(), 1u);
  }
}

// What all sessions keep together is bounded, a notification that several sessions keep counted
// once: past the bound the oldest go first, from every session, and a session whose client
// missed one of those can no longer be resumed; one that still keeps all its client missed can.
TEST(DevServerResume, WhatAllSessionsKeepTogetherIsBoundedEachFrameOnce) {
  const auto payloadOf = [](int i) {
    return std::string(1000, 'x') + (i < 10 ? "0" : "") + std::to_string(i);
  };
  // One frame kept by both sessions.
  const std::size_t shared =
      NotificationCost("k", payloadOf(1)) + zor::devserver::SubscriptionBook::kEntryCost;
  DevServer server;
  ServerOptions options;
  options.historyTotalMaxBytes = 9 * shared;
  StartServer(server, options);
  Json alice;
  Json bob;
  {
    RawWebSocket a;
    RawWebSocket b;
    alice = Hello(a, server.Port(), "alice");
    bob = Hello(b, server.Port(), "bob");
  }  // no close frames
  ASSERT_TRUE(server.WaitForClients(0, kWait));
  for (int i = 1; i <= 9; ++i) PublishToAll(server, payloadOf(i));
  for (const Json* ready : {&alice, &bob}) {
    EXPECT_EQ(SessionInState(server, (*ready)["session"])["kept"]["count"], 9);
  }
  for (int i = 10; i <= 12; ++i) PublishToAll(server, payloadOf(i));
  for (const Json* ready : {&alice, &bob}) {
    const Json kept = SessionInState(server, (*ready)["session"])["kept"];
    EXPECT_EQ(kept["count"], 9);
    EXPECT_EQ(kept["firstSeq"], 4);
  }

  RawWebSocket a;
  EXPECT_EQ(Hello(a, server.Port(), "alice", "P", ResumeOf(alice, 2))["resumed"], false);
  RawWebSocket b;
  EXPECT_EQ(Hello(b, server.Port(), "bob", "P", ResumeOf(bob, 3))["resumed"], true);
  const Seen got = Notifications(b, 9);
  ASSERT_EQ(got.size(), 9u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i],
              (std::pair<std::uint64_t, std::string>{i + 4, payloadOf(static_cast<int>(i + 4))}));
  }
}

// A client that noticed the loss before the server did resumes while its old connection is still
// open: that connection is cut without a close frame, and the session goes on on the new one.
TEST(DevServerResume, AResumeTakesOverASessionStillAttached) {
  DevServer server;
  StartServer(server);
  const std::uint16_t port = server.Port();
  RawWebSocket old;
  const Json first = Hello(old, port, "alice");
  const std::string session = first["session"];
  for (const char* payload : {"1", "2"}) ASSERT_EQ(PublishTo(server, "alice", payload), 1u);
  ASSERT_EQ(Notifications(old, 1), (Seen{{1, "1"}}));

  RawWebSocket fresh;
  const Json ready = Hello(fresh, port, "alice", "P", ResumeOf(first, 1));
  EXPECT_EQ(ready["resumed"], true);
  EXPECT_EQ(ready["session"], session);
  bool sawClose = false;
  while (const auto frame = old.Read(kWait)) sawClose = sawClose || frame->opcode == 8;
  EXPECT_TRUE(old.WaitForEnd(0ms));
  EXPECT_FALSE(sawClose);

  EXPECT_EQ(PublishTo(server, "alice", "3"), 1u);
  EXPECT_EQ(Notifications(fresh, 2), (Seen{{2, "2"}, {3, "3"}}));
  ASSERT_EQ(server.Clients().size(), 1u);
  EXPECT_EQ(server.Clients()[0].session, session);
  EXPECT_EQ(SessionInState(server, session)["connected"], true);
}

// Only a normal closure (1000) ends the session; another close code or a connection that simply
// ends leaves it waiting for a resume.
TEST(DevServerResume, OnlyACleanCloseEndsTheSession) {
  struct Case {
    const char* what;
    std::optional<std::string> closePayload;  // none: the socket just closes
    bool kept;
  };
  const Case cases[] = {
      {"code 1000", std::string("\x03\xe8", 2), false},
      {"code 1001", std::string("\x03\xe9", 2), true},
      {"no close frame", std::nullopt, true},
  };
  DevServer server;
  StartServer(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json first;
    {
      RawWebSocket ws;
      first = Hello(ws, server.Port(), "alice");
      ASSERT_EQ(PublishTo(server, "alice", "1"), 1u);
      ASSERT_EQ(Notifications(ws, 1).size(), 1u);
      if (c.closePayload) {
        ASSERT_TRUE(ws.Send(*c.closePayload, 8));
        EXPECT_TRUE(ws.WaitForEnd(kWait));
      }
    }
    ASSERT_TRUE(server.WaitForClients(0, kWait));
    EXPECT_EQ(!SessionInState(server, first["session"]).is_null(), c.kept);
    RawWebSocket again;
    const Json ready = Hello(again, server.Port(), "alice", "P", ResumeOf(first, 1));
    EXPECT_EQ(ready["resumed"], c.kept);
  }
}

// The state lists each session: whose it is, whether it is connected (and which client), or since
// when it is down and when it will be forgotten, its last number and what it keeps; each client
// names its session.
TEST(DevServerResume, TheStateShowsSessionsAndWhatTheyKeep) {
  DevServer server;
  ServerOptions options;
  options.historyMax = 2;
  options.historyKeep = 60s;
  StartServer(server, options);
  RawWebSocket alice;
  const std::string aliceSession = Hello(alice, server.Port(), "alice")["session"];
  std::string bobSession;
  {
    RawWebSocket bob;
    bobSession = Hello(bob, server.Port(), "bob", "Q")["session"];
  }
  ASSERT_TRUE(server.WaitForClients(1, kWait));
  for (const char* payload : {"1", "22", "333"}) PublishTo(server, "bob", payload);

  const Json state = Json::parse(server.StateJson());
  ASSERT_EQ(state["clients"].size(), 1u);
  EXPECT_EQ(state["clients"][0]["session"], aliceSession);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  ASSERT_EQ(state["sessions"].size(), 2u);
  EXPECT_EQ(state["sessions"][0], (Json{{"id", aliceSession},
                                        {"user", "alice"},
                                        {"platformID", "P"},
                                        {"connected", true},
                                        {"client", state["clients"][0]["id"]},
                                        {"lastSeq", 0},
                                        {"kept", {{"count", 0}, {"bytes", 0}}}}));
  Json bob = state["sessions"][1];
  const std::int64_t droppedAt = bob["droppedAt"];
  const std::int64_t expiresAt = bob["expiresAt"];
  EXPECT_LE(droppedAt, now);
  EXPECT_GT(droppedAt, now - 10000);
  EXPECT_NEAR(static_cast<double>(expiresAt - droppedAt), 60000.0, 50.0);
  bob.erase("droppedAt");
  bob.erase("expiresAt");
  const std::size_t frameBytes =
      std::string(R"({"type":"notification","key":"k","payload":"22","seq":2})").size();
  EXPECT_EQ(
      bob,
      (Json{{"id", bobSession},
            {"user", "bob"},
            {"platformID", "Q"},
            {"connected", false},
            {"lastSeq", 3},
            {"kept",
             {{"count", 2}, {"bytes", 2 * frameBytes + 1}, {"firstSeq", 2}, {"lastSeq", 3}}}}));
}

}  // namespace
}  // namespace zor_test
