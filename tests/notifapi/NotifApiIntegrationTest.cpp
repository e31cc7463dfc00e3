// The notification-client library through its C functions, against the development server
// started in-process on a free port: the hello and its answer, delivery, what is ignored, the
// frame limit, loss and reconnection, TLS verification, and closing from any thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DevServer.h"
#include "ScriptedSocketPeer.h"
#include "TestEnvironment.h"
#include "TestingDevServer.h"
#include "Wait.h"
#include "notifapi/QEMOmniNotifApi.h"
#include "test_pki.h"

#include "NotifClient.h"
#include "NotifRecorder.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zor::devserver::DevServer;
using zor::devserver::PublishRequest;
using zor::devserver::ServerOptions;
using zor::devserver::TestingDevServer;

using zor_test::kWait;
using zor_test::WaitUntil;

using ScopedEnv = zor_test::ScopedEnvironment;

// Reconnects within a few tens of milliseconds, so that a test sees one soon after a loss.
constexpr std::initializer_list<std::pair<const char*, const char*>> kQuickReconnect = {
    {"QEM_NOTIF_RECONNECT_MIN_MS", "20"}, {"QEM_NOTIF_RECONNECT_MAX_MS", "100"}};

using notif_test::Notification;
using notif_test::Recorder;

using notif_test::Client;
using notif_test::Identity;

std::size_t Publish(DevServer& server, const std::string& key, const std::string& payload) {
  PublishRequest request;
  request.key = key;
  request.payload = payload;
  return server.Publish(request);
}

void StartServer(DevServer& server, ServerOptions options = ServerOptions()) {
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
}

// --- Connecting -----------------------------------------------------------------------------

TEST(NotifApiConnect, HelloCarriesTheConnectArgumentsAndReadyConnects) {
  DevServer server;
  StartServer(server);

  EXPECT_EQ(QEMOmniNotifApiIsConnected(nullptr), -1);
  Client client;
  // Create keeps the handle that is already there.
  QEMOmniNotifApiHandle kept = client.Handle();
  EXPECT_EQ(QEMOmniNotifApiCreate(&client.Handle()), 0);
  EXPECT_EQ(client.Handle(), kept);
  EXPECT_FALSE(client.Connected());

  const Identity zoe{"Zo\xC3\xAB \"q\" \\", "plat-\xE6\x9D\xB1", "https://cas.example.test/c?a=1&b",
                     "fr"};
  ASSERT_EQ(client.Connect(server.BaseUrl(), zoe), 0);
  EXPECT_TRUE(client.Connected());
  const auto clients = server.Clients();
  ASSERT_EQ(clients.size(), 1U);
  EXPECT_EQ(clients[0].user, zoe.user);
  EXPECT_EQ(clients[0].platformID, zoe.platformID);
  EXPECT_EQ(clients[0].casURL, zoe.casURL);
  EXPECT_EQ(clients[0].lang, zoe.lang);

  // Disconnect closes the connection; the same handle connects again.
  EXPECT_EQ(QEMOmniNotifApiDisconnect(client.Handle()), 0);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(server.WaitForClients(0, kWait));
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
  EXPECT_TRUE(server.WaitForClients(1, kWait));
  EXPECT_EQ(server.HellosAccepted(), 2U);
}

// Every way a connect can fail returns -1 within the connect timeout and leaves the handle
// not connected, with nothing accepted by the server.
TEST(NotifApiConnect, FailuresReturnWithinTheConnectTimeout) {
  ScopedEnv env{{"QEM_NOTIF_CONNECT_TIMEOUT_MS", "300"}};
  DevServer server;
  StartServer(server);
  TestingDevServer silent;
  StartServer(silent);
  silent.SetSilent(true);  // accepts TCP connections but never answers
  DevServer stopped;
  StartServer(stopped);
  const std::string nothingListening = stopped.BaseUrl();
  stopped.Stop();
  const std::string base = server.BaseUrl();
  const std::string hostPort = base.substr(base.find("://") + 3);

  struct Case {
    const char* what;
    std::string url;
    Identity who;
  };
  const Case cases[] = {
      {"hello refused: the server wants a user", base, Identity{nullptr}},
      {"server never answers", silent.BaseUrl(), Identity()},
      {"nothing listening", nothingListening, Identity()},
      {"ws scheme is not a server URL", "ws://" + hostPort, Identity()},
      {"unknown scheme", "ftp://" + hostPort, Identity()},
      {"not a URL", "127.0.0.1", Identity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    EXPECT_EQ(client.Connect(c.url, c.who), -1);
    EXPECT_FALSE(client.Connected());
  }
  EXPECT_EQ(QEMOmniNotifApiConnect(nullptr, base.c_str(), "", "u", "p", nullptr, "en"), -1);
  Client noUrl;
  EXPECT_EQ(QEMOmniNotifApiConnect(noUrl.Handle(), nullptr, "", "u", "p", nullptr, "en"), -1);
  EXPECT_EQ(server.HellosAccepted(), 0U);
  EXPECT_EQ(silent.HellosAccepted(), 0U);
}

// A second Connect while connected, or while the library is reconnecting after a loss, opens
// no second connection. It is aimed at another server here, so that one would show.
TEST(NotifApiConnect, SecondConnectOpensNoSecondConnection) {
  ScopedEnv env{kQuickReconnect};
  DevServer first;
  StartServer(first);
  DevServer other;
  StartServer(other);
  Client client;
  ASSERT_EQ(client.Connect(first.BaseUrl()), 0);

  EXPECT_EQ(client.Connect(other.BaseUrl()), 0);
  EXPECT_EQ(client.Connect(first.BaseUrl()), 0);
  EXPECT_EQ(first.HellosAccepted(), 1U);
  EXPECT_EQ(first.Clients().size(), 1U);

  first.Stop();  // from now on the library keeps trying to reach it again
  ASSERT_TRUE(WaitUntil([&] { return !client.Connected(); }));
  EXPECT_EQ(client.Connect(other.BaseUrl()), -1);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(other.HellosAccepted(), 0U);
  EXPECT_EQ(other.Clients().size(), 0U);
}

// --- Delivery -------------------------------------------------------------------------------

TEST(NotifApiDelivery, DeliversEveryNotificationInOrderWithItsTextsIntact) {
  DevServer server;
  StartServer(server);
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);

  std::vector<Notification> sent = {
      {"plain", "k"},
      {"quotes \" and \\ backslash / slash", "key \"with\" quotes"},
      {"line\nfeed\ttab\r\x01\x1f end", "ctl\n"},
      {"Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x94", "\xE3\x82\xAD\xE3\x83\xBC"},
      {"", ""},
      {R"({"nested":"json","n":[1,2]})", "doc.changed"},
      {std::string(64 * 1024, 'x'), "large"},
  };
  for (int i = 0; i < 2000; ++i) sent.push_back({"payload " + std::to_string(i), "seq"});
  for (const Notification& n : sent) ASSERT_EQ(Publish(server, n.key, n.payload), 1U);

  ASSERT_TRUE(client.Received().WaitForCount(sent.size()));
  EXPECT_EQ(client.Received().All(), sent);
}

// Frames that are not a notification, and binary frames whatever they hold, are ignored and
// leave the connection up.
TEST(NotifApiDelivery, IgnoresMalformedAndUnknownFrames) {
  TestingDevServer server;
  StartServer(server);
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);

  const char* const ignored[] = {
      "not json",
      "{\"type\":\"notification\",\"key\":\"k\",\"payload\":\"cut",
      "[{\"type\":\"notification\",\"key\":\"k\",\"payload\":\"p\"}]",
      "\"notification\"",
      "42",
      "",
      "{}",
      "{\"type\":\"later-feature\",\"key\":\"k\",\"payload\":\"p\"}",
      "{\"type\":42}",
      "{\"type\":\"ready\"}",
      "{\"type\":\"error\",\"message\":\"late\"}",
      "{\"type\":\"notification\",\"payload\":\"p\"}",
      "{\"type\":\"notification\",\"key\":\"k\"}",
      "{\"type\":\"notification\",\"key\":7,\"payload\":\"p\"}",
      "{\"type\":\"notification\",\"key\":\"k\",\"payload\":{\"an\":\"object\"}}",
      "{\"type\":\"notification\",\"key\":null,\"payload\":\"p\"}",
      // The handler takes NUL-terminated texts: cut short, the key would be another key.
      "{\"type\":\"notification\",\"key\":\"k1\\u0000x\",\"payload\":\"p\"}",
      "{\"type\":\"notification\",\"key\":\"k1\",\"payload\":\"p\\u0000\"}",
  };
  for (const char* frame : ignored) ASSERT_EQ(server.SendRawFrame(frame), 1U) << frame;
  // JSON never holds a raw NUL; what stands before one is not taken for the frame.
  const std::string rawNul =
      R"({"type":"notification","key":"k1","payload":"p"})" + std::string(1, '\0') + "}";
  ASSERT_EQ(server.SendRawFrame(rawNul), 1U);
  ASSERT_EQ(server.SendRawFrame(R"({"type":"notification","key":"k","payload":"binary"})", true),
            1U);
  // Members the client does not know are no reason to drop a notification.
  ASSERT_EQ(server.SendRawFrame(
                R"({"payload":"p1","extra":[1],"key":"k1","type":"notification","id":9})"),
            1U);
  ASSERT_EQ(Publish(server, "k2", "p2"), 1U);

  ASSERT_TRUE(client.Received().WaitForCount(2));
  EXPECT_EQ(client.Received().All(), (std::vector<Notification>{{"p1", "k1"}, {"p2", "k2"}}));
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(server.HellosAccepted(), 1U);
}

// A frame over the size limit, and a text frame that is not UTF-8 (which WebSocket itself
// treats as a failed connection), close the connection: what they carry never reaches the
// handler, and the library reconnects and goes on delivering.
TEST(NotifApiDelivery, FramesThatBreakTheRulesCloseTheConnection) {
  ScopedEnv env(kQuickReconnect);
  env.Set("QEM_NOTIF_MAX_FRAME_BYTES", "4096");
  TestingDevServer server;
  StartServer(server);
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
  const std::string fits(3000, 'f');
  ASSERT_EQ(Publish(server, "size", fits), 1U);
  ASSERT_TRUE(client.Received().WaitForCount(1));

  const std::string notification = R"({"type":"notification","key":"k","payload":")";
  const struct {
    const char* what;
    std::string frame;
  } cases[] = {
      {"over the limit", notification + std::string(5000, 'o') + "\"}"},
      {"not UTF-8", notification + "\xff\xfe\"}"},
  };
  std::vector<Notification> expected = {{fits, "size"}};
  std::uint64_t hellos = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(server.SendRawFrame(c.frame), 1U);
    ASSERT_TRUE(server.WaitForHellos(++hellos, kWait)) << "the connection was not closed";
    ASSERT_TRUE(server.WaitForClients(1, kWait));
    ASSERT_TRUE(WaitUntil([&] { return client.Connected(); }));
    expected.push_back({std::string("after a frame ") + c.what, "k"});
    ASSERT_EQ(Publish(server, expected.back().key, expected.back().payload), 1U);
    ASSERT_TRUE(client.Received().WaitForCount(expected.size()));
  }
  EXPECT_EQ(client.Received().All(), expected);
}

// --- Loss and reconnection ------------------------------------------------------------------

TEST(NotifApiReconnect, ReconnectsAfterTheServerRestarts) {
  ScopedEnv env(kQuickReconnect);
  DevServer server;
  StartServer(server);
  Client client;
  const Identity bob{"bob", "plat-2", "https://cas.example.test/", "de"};
  ASSERT_EQ(client.Connect(server.BaseUrl(), bob), 0);
  ASSERT_EQ(Publish(server, "k", "before"), 1U);
  ASSERT_TRUE(client.Received().WaitForCount(1));

  ServerOptions samePort;
  samePort.port = server.Port();
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !client.Connected(); }));
  StartServer(server, samePort);

  // The hello is sent again, with the same values.
  ASSERT_TRUE(server.WaitForClients(1, kWait));
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); }));
  const auto clients = server.Clients();
  ASSERT_EQ(clients.size(), 1U);
  EXPECT_EQ(clients[0].user, "bob");
  EXPECT_EQ(clients[0].platformID, "plat-2");
  EXPECT_EQ(clients[0].casURL, "https://cas.example.test/");
  EXPECT_EQ(clients[0].lang, "de");
  ASSERT_EQ(Publish(server, "k", "after"), 1U);
  ASSERT_TRUE(client.Received().WaitForCount(2));
  EXPECT_EQ(client.Received().All(), (std::vector<Notification>{{"before", "k"}, {"after", "k"}}));
}

// Pings keep a quiet connection alive; a server that stops answering altogether is noticed
// once the idle timeout has passed, and the library is back when it answers again.
TEST(NotifApiReconnect, DetectsASilentServerAndComesBack) {
  ScopedEnv env(kQuickReconnect);
  env.Set("QEM_NOTIF_PING_INTERVAL_MS", "50");
  env.Set("QEM_NOTIF_IDLE_TIMEOUT_MS", "400");
  env.Set("QEM_NOTIF_CONNECT_TIMEOUT_MS", "500");
  TestingDevServer server;
  StartServer(server);
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);

  // Nothing but pings and pongs for several idle timeouts: still the first connection.
  EXPECT_FALSE(WaitUntil([&] { return !client.Connected(); }, 1500ms));
  EXPECT_EQ(server.HellosAccepted(), 1U);

  server.SetSilent(true);
  EXPECT_TRUE(WaitUntil([&] { return !client.Connected(); })) << "the loss went unnoticed";
  server.SetSilent(false);

  ASSERT_TRUE(server.WaitForHellos(2, kWait));
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); }));
  ASSERT_TRUE(server.WaitForClients(1, kWait));
  ASSERT_EQ(Publish(server, "k", "back"), 1U);
  ASSERT_TRUE(client.Received().WaitForCount(1));
  EXPECT_EQ(client.Received().All(), (std::vector<Notification>{{"back", "k"}}));
}

// A Connect while the library waits out its backoff tries at once: the server is back, so it
// connects, although the next attempt of the backoff would have been up to a minute away.
TEST(NotifApiReconnect, ConnectDuringTheBackoffTriesAtOnce) {
  ScopedEnv env{{"QEM_NOTIF_RECONNECT_MIN_MS", "60000"},
                {"QEM_NOTIF_RECONNECT_MAX_MS", "60000"},
                {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "3000"}};
  DevServer server;
  StartServer(server);
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
  ServerOptions samePort;
  samePort.port = server.Port();
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !client.Connected(); }));
  // Down: the attempt fails, and the backoff goes on.
  EXPECT_EQ(client.Connect(server.BaseUrl()), -1);

  StartServer(server, samePort);
  EXPECT_EQ(client.Connect(server.BaseUrl()), 0);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(server.HellosAccepted(), 1U);
  ASSERT_EQ(Publish(server, "k", "back at once"), 1U);
  ASSERT_TRUE(client.Received().WaitForCount(1));
}

// --- A handler that blocks ------------------------------------------------------------------

// Small timings and a small delivery queue, so that a handler blocked for a second outlasts the
// idle timeout several times and fills the queue.
constexpr std::initializer_list<std::pair<const char*, const char*>> kBlockingHandlerEnv = {
    {"QEM_NOTIF_PING_INTERVAL_MS", "50"},
    {"QEM_NOTIF_IDLE_TIMEOUT_MS", "300"},
    {"QEM_NOTIF_QUEUE_MAX_COUNT", "4"},
    {"QEM_NOTIF_RECONNECT_MIN_MS", "20"},
    {"QEM_NOTIF_RECONNECT_MAX_MS", "100"}};

// Blocks the handler's first call until Release, or for at most a generous bound.
class FirstCallBlocker {
 public:
  explicit FirstCallBlocker(Recorder& recorder) {
    recorder.SetHook([this](const Notification&) {
      if (_Blocked.exchange(true)) return;
      WaitUntil([this] { return _Release.load(); }, 60s);
    });
  }
  bool WaitBlocked() {
    return WaitUntil([this] { return _Blocked.load(); });
  }
  void Release() { _Release = true; }

 private:
  std::atomic<bool> _Blocked{false};
  std::atomic<bool> _Release{false};
};

std::vector<Notification> Numbered(const std::string& key, int count) {
  std::vector<Notification> all;
  for (int i = 0; i < count; ++i) all.push_back({"n" + std::to_string(i), key});
  return all;
}

// Against the development server: with the queue full, reading pauses, and the time the
// library does not read is not taken for the server's silence. The connection stays, and
// every notification arrives, in order, once the handler returns.
TEST(NotifApiBlockingHandler, ConnectionSurvivesAndNothingIsLost) {
  ScopedEnv env(kBlockingHandlerEnv);
  DevServer server;
  StartServer(server);
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
  FirstCallBlocker blocker(client.Received());

  const std::vector<Notification> sent = Numbered("k", 50);
  for (const Notification& n : sent) ASSERT_EQ(Publish(server, n.key, n.payload), 1U);
  ASSERT_TRUE(blocker.WaitBlocked());
  // Several idle timeouts with the handler blocked and the queue full.
  EXPECT_FALSE(WaitUntil([&] { return !client.Connected(); }, 1200ms)) << "connection lost";
  blocker.Release();

  ASSERT_TRUE(client.Received().WaitForCount(sent.size()));
  EXPECT_EQ(client.Received().All(), sent);
  EXPECT_EQ(server.HellosAccepted(), 1U);
  EXPECT_TRUE(client.Connected());
}

// While the handler blocks and reading is paused, the pings go on: a server that expects
// them keeps the client. A peer of our own counts them.
TEST(NotifApiBlockingHandler, PingsGoOnWhileTheHandlerBlocks) {
  ScopedEnv env(kBlockingHandlerEnv);
  notif_test::ScriptedSocketPeer peer;
  Client client;
  ASSERT_EQ(client.Connect(peer.BaseUrl()), 0);
  FirstCallBlocker blocker(client.Received());

  const std::vector<Notification> sent = Numbered("k", 100);
  for (const Notification& n : sent) {
    peer.SendText(Json{{"type", "notification"}, {"key", n.key}, {"payload", n.payload}}.dump());
  }
  ASSERT_TRUE(blocker.WaitBlocked());
  const std::size_t pingsBefore = peer.Pings();
  EXPECT_FALSE(WaitUntil([&] { return !client.Connected(); }, 1200ms)) << "connection lost";
  // About 24 are due; a loaded machine may delay timers, but not to nothing.
  EXPECT_GE(peer.Pings() - pingsBefore, 3U);
  blocker.Release();

  ASSERT_TRUE(client.Received().WaitForCount(sent.size()));
  EXPECT_EQ(client.Received().All(), sent);
  EXPECT_EQ(peer.Connections(), 1U);
}

// While the handler blocks with room left in the queue, the library still reads and watches
// for silence: a server that stops answering is noticed, and the library reconnects, all
// while the handler has not returned.
TEST(NotifApiBlockingHandler, LossIsNoticedWhileTheHandlerBlocks) {
  ScopedEnv env(kBlockingHandlerEnv);
  env.Set("QEM_NOTIF_QUEUE_MAX_COUNT", "10000");
  TestingDevServer server;
  StartServer(server);
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
  FirstCallBlocker blocker(client.Received());
  ASSERT_EQ(Publish(server, "k", "blocks"), 1U);
  ASSERT_TRUE(blocker.WaitBlocked());

  server.SetSilent(true);
  EXPECT_TRUE(WaitUntil([&] { return !client.Connected(); })) << "the loss went unnoticed";
  server.SetSilent(false);
  ASSERT_TRUE(server.WaitForHellos(2, kWait));
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); }));
  ASSERT_TRUE(server.WaitForClients(1, kWait));
  ASSERT_EQ(Publish(server, "k", "after"), 1U);
  blocker.Release();

  ASSERT_TRUE(client.Received().WaitForCount(2));
  EXPECT_EQ(client.Received().All(), (std::vector<Notification>{{"blocks", "k"}, {"after", "k"}}));
}

// --- Resuming after a loss ------------------------------------------------------------------

// A notification frame numbered `seq` in its session, its payload naming the number.
std::string NumberedFrame(std::uint64_t seq) {
  return Json{
      {"type", "notification"}, {"key", "k"}, {"payload", "n" + std::to_string(seq)}, {"seq", seq}}
      .dump();
}

std::vector<Notification> Payloads(std::initializer_list<const char*> payloads) {
  std::vector<Notification> all;
  for (const char* payload : payloads) all.push_back({payload, "k"});
  return all;
}

// The resume member of the peer's hello number `index` (0 the first); null when it has none.
Json ResumeAsked(const notif_test::ScriptedSocketPeer& peer, std::size_t index) {
  const std::vector<std::string> hellos = peer.HelloTexts();
  if (index >= hellos.size()) return "no such hello";
  const Json hello = Json::parse(hellos[index]);
  return hello.contains("resume") ? hello["resume"] : Json();
}

Json Resume(const char* session, std::uint64_t seq) {
  return Json{{"session", session}, {"seq", seq}};
}

constexpr const char* kReadyS1 = R"({"type":"ready","session":"s1","resumed":false})";

// The hello after a loss names the last notification taken, counting those still queued behind
// a blocked handler; what the server replays from before it is dropped, what is new delivered,
// each once and in order, frames without a number among them.
TEST(NotifApiResume, NextHelloNamesTheLastNotificationTakenAndReplaysAreDroppedOnce) {
  ScopedEnv env(kQuickReconnect);
  notif_test::ScriptedSocketPeer peer(kReadyS1);
  Client client;
  ASSERT_EQ(client.Connect(peer.BaseUrl()), 0);
  FirstCallBlocker blocker(client.Received());
  for (std::uint64_t seq = 1; seq <= 5; ++seq) peer.SendText(NumberedFrame(seq));
  ASSERT_TRUE(blocker.WaitBlocked());  // on n1; n2 to n5 wait in the queue
  peer.AnswerNextHello(R"({"type":"ready","session":"s1","resumed":true})");
  peer.Drop();

  ASSERT_TRUE(peer.WaitForHellos(2, kWait));
  EXPECT_EQ(ResumeAsked(peer, 0), Json()) << "a first hello resumes nothing";
  EXPECT_EQ(ResumeAsked(peer, 1), Resume("s1", 5));
  // A server that replays more than it was asked for.
  for (std::uint64_t seq : {4, 5, 6}) peer.SendText(NumberedFrame(seq));
  peer.SendText(R"({"type":"notification","key":"k","payload":"unnumbered"})");
  peer.SendText(NumberedFrame(6));
  peer.SendText(NumberedFrame(7));
  blocker.Release();

  ASSERT_TRUE(client.Received().WaitForCount(8));
  EXPECT_EQ(client.Received().All(),
            Payloads({"n1", "n2", "n3", "n4", "n5", "n6", "unnumbered", "n7"}));
  // Then a loss with nothing taken since: the same number again.
  peer.Drop();
  ASSERT_TRUE(peer.WaitForHellos(3, kWait));
  EXPECT_EQ(ResumeAsked(peer, 2), Resume("s1", 7));
}

// A server that does not resume, or resumes another session than the one asked for, begins a
// new one: numbering starts over, and the next resume asks for that one.
TEST(NotifApiResume, ASessionNotResumedStartsNumberingOver) {
  ScopedEnv env(kQuickReconnect);
  notif_test::ScriptedSocketPeer peer(kReadyS1);
  Client client;
  ASSERT_EQ(client.Connect(peer.BaseUrl()), 0);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) peer.SendText(NumberedFrame(seq));
  ASSERT_TRUE(client.Received().WaitForCount(3));

  peer.AnswerNextHello(R"({"type":"ready","session":"s2","resumed":false})");
  peer.Drop();
  ASSERT_TRUE(peer.WaitForHellos(2, kWait));
  EXPECT_EQ(ResumeAsked(peer, 1), Resume("s1", 3));
  peer.SendText(NumberedFrame(1));
  peer.SendText(NumberedFrame(3));  // a gap: delivered all the same
  ASSERT_TRUE(client.Received().WaitForCount(5));

  peer.AnswerNextHello(R"({"type":"ready","session":"s3","resumed":true})");
  peer.Drop();
  ASSERT_TRUE(peer.WaitForHellos(3, kWait));
  EXPECT_EQ(ResumeAsked(peer, 2), Resume("s2", 3));
  peer.SendText(NumberedFrame(1));
  ASSERT_TRUE(client.Received().WaitForCount(6));
  EXPECT_EQ(client.Received().All(), Payloads({"n1", "n2", "n3", "n1", "n3", "n1"}));

  peer.Drop();
  ASSERT_TRUE(peer.WaitForHellos(4, kWait));
  EXPECT_EQ(ResumeAsked(peer, 3), Resume("s3", 1));
}

// A server that names no session is spoken to as before: numbers, if it sends any, are not
// looked at, and no hello asks to resume.
TEST(NotifApiResume, WithoutASessionNothingIsDroppedAndNothingResumed) {
  ScopedEnv env(kQuickReconnect);
  notif_test::ScriptedSocketPeer peer(R"({"type":"ready","session":"","resumed":true})");
  Client client;
  ASSERT_EQ(client.Connect(peer.BaseUrl()), 0);
  for (std::uint64_t seq : {2, 1, 1}) peer.SendText(NumberedFrame(seq));
  ASSERT_TRUE(client.Received().WaitForCount(3));
  EXPECT_EQ(client.Received().All(), Payloads({"n2", "n1", "n1"}));
  peer.Drop();
  ASSERT_TRUE(peer.WaitForHellos(2, kWait));
  EXPECT_EQ(ResumeAsked(peer, 1), Json());
}

// The secret a ready gives with its session goes into every resume of that session, and only
// of that one: a new session's ready brings its own, and a server that gives none gets resumes
// without one.
TEST(NotifApiResume, AResumePresentsTheSecretTheSessionsReadyGave) {
  ScopedEnv env(kQuickReconnect);
  notif_test::ScriptedSocketPeer peer(
      R"({"type":"ready","session":"s1","resumed":false,"secret":"k1"})");
  Client client;
  ASSERT_EQ(client.Connect(peer.BaseUrl()), 0);
  peer.SendText(NumberedFrame(1));
  ASSERT_TRUE(client.Received().WaitForCount(1));
  const struct {
    const char* answer;  // to the hello after the next loss
    Json resume;         // what the hello after that loss asks for
  } steps[] = {
      {R"({"type":"ready","session":"s1","resumed":true,"secret":"k1"})",
       {{"session", "s1"}, {"seq", 1}, {"secret", "k1"}}},
      // A resumed ready that gives none keeps the one the session began with.
      {R"({"type":"ready","session":"s1","resumed":true})",
       {{"session", "s1"}, {"seq", 1}, {"secret", "k1"}}},
      {R"({"type":"ready","session":"s2","resumed":false,"secret":"k2"})",
       {{"session", "s1"}, {"seq", 1}, {"secret", "k1"}}},
      // A secret that is no text of 1 to 128 printable characters is none.
      {R"({"type":"ready","session":"s3","resumed":false,"secret":7})",
       {{"session", "s2"}, {"seq", 0}, {"secret", "k2"}}},
      {R"({"type":"ready","session":"s4","resumed":false})", Resume("s3", 0)},
      {R"({"type":"ready","session":"s5","resumed":false,"secret":""})", Resume("s4", 0)},
  };
  std::size_t hellos = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.answer);
    peer.AnswerNextHello(step.answer);
    peer.Drop();
    ASSERT_TRUE(peer.WaitForHellos(++hellos, kWait));
    EXPECT_EQ(ResumeAsked(peer, hellos - 1), step.resume);
  }
  peer.Drop();
  ASSERT_TRUE(peer.WaitForHellos(++hellos, kWait));
  EXPECT_EQ(ResumeAsked(peer, hellos - 1), Resume("s5", 0));
}

// A Connect that makes the attempt during the backoff resumes like the library's own attempt;
// a Connect after Disconnect begins afresh, since the clean close ended the session.
TEST(NotifApiResume, ConnectDuringTheBackoffResumesAndConnectAfterDisconnectDoesNot) {
  ScopedEnv env{{"QEM_NOTIF_RECONNECT_MIN_MS", "60000"}, {"QEM_NOTIF_RECONNECT_MAX_MS", "60000"}};
  notif_test::ScriptedSocketPeer peer(kReadyS1);
  Client client;
  ASSERT_EQ(client.Connect(peer.BaseUrl()), 0);
  for (std::uint64_t seq = 1; seq <= 2; ++seq) peer.SendText(NumberedFrame(seq));
  ASSERT_TRUE(client.Received().WaitForCount(2));
  peer.AnswerNextHello(R"({"type":"ready","session":"s1","resumed":true})");
  peer.Drop();
  ASSERT_TRUE(WaitUntil([&] { return !client.Connected(); }));

  EXPECT_EQ(client.Connect(peer.BaseUrl()), 0);
  ASSERT_TRUE(peer.WaitForHellos(2, kWait));
  EXPECT_EQ(ResumeAsked(peer, 1), Resume("s1", 2));

  EXPECT_EQ(QEMOmniNotifApiDisconnect(client.Handle()), 0);
  EXPECT_EQ(client.Connect(peer.BaseUrl()), 0);
  ASSERT_TRUE(peer.WaitForHellos(3, kWait));
  EXPECT_EQ(ResumeAsked(peer, 2), Json());
  // Numbering starts over with the new session.
  peer.SendText(NumberedFrame(1));
  ASSERT_TRUE(client.Received().WaitForCount(3));
  EXPECT_EQ(client.Received().All(), Payloads({"n1", "n2", "n1"}));
}

// The library closes the connection on a frame that breaks the rules; a resume would begin with
// that frame again, so the next hello begins a new session instead.
TEST(NotifApiResume, AFrameThatBreaksTheRulesEndsTheSession) {
  ScopedEnv env(kQuickReconnect);
  env.Set("QEM_NOTIF_MAX_FRAME_BYTES", "4096");
  const struct {
    const char* name;
    std::string frame;
  } cases[] = {
      {"over the size limit", R"({"type":"notification","key":"k","payload":")" +
                                  std::string(5000, 'o') + R"(","seq":2})"},
      {"not UTF-8", "{\"type\":\"notification\",\"key\":\"k\",\"payload\":\"\xC3\x28\",\"seq\":2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notif_test::ScriptedSocketPeer peer(kReadyS1);
    Client client;
    ASSERT_EQ(client.Connect(peer.BaseUrl()), 0);
    peer.SendText(NumberedFrame(1));
    ASSERT_TRUE(client.Received().WaitForCount(1));
    peer.SendText(c.frame);
    ASSERT_TRUE(peer.WaitForHellos(2, kWait));
    EXPECT_EQ(ResumeAsked(peer, 1), Json());
    EXPECT_EQ(client.Received().Count(), 1U);
  }
}

// Publishes over the server's REST route on one kept-alive connection, as a service would.
class RestPublisher {
 public:
  explicit RestPublisher(std::uint16_t port) : _Fd(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{10, 0};
    setsockopt(_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _Connected =
        _Fd >= 0 && connect(_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RestPublisher() {
    if (_Fd >= 0) close(_Fd);
  }
  RestPublisher(const RestPublisher&) = delete;
  RestPublisher& operator=(const RestPublisher&) = delete;

  // True when the server answered 200.
  bool Publish(const std::string& key, const std::string& payload) {
    if (!_Connected) return false;
    const std::string body = Json{{"key", key}, {"payload", payload}}.dump();
    const std::string request =
        "POST /api/publish HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(_Fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    // The answer's head, then as many bytes of body as it announces.
    std::size_t headEnd = std::string::npos;
    while ((headEnd = _In.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return false;
    }
    const std::string head = _In.substr(0, headEnd);
    const std::size_t at = head.find("Content-Length: ");
    const std::size_t length =
        at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (_In.size() < headEnd + 4 + length) {
      if (!Receive()) return false;
    }
    _In.erase(0, headEnd + 4 + length);
    return head.rfind("HTTP/1.1 200", 0) == 0;
  }

 private:
  bool Receive() {
    char buffer[4096];
    const ssize_t n = recv(_Fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    _In.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  const int _Fd;
  bool _Connected = false;
  std::string _In;
};

// A steady stream of 20 000 notifications, one every quarter of a millisecond, while the server
// cuts the connection without a close frame at five random moments: the handler receives every
// one exactly once and in order, and every reconnection resumed the one session. Published over
// the route, as a service would, and from a thread of the test's own through DevServer::Publish,
// which races with the server's own thread sending a resume's "ready" and replay.
TEST(NotifApiResume, EveryNotificationArrivesOnceAndInOrderAcrossFiveDrops) {
  for (const bool overTheRoute : {true, false}) {
    SCOPED_TRACE(overTheRoute ? "published over the route" : "published in-process");
    constexpr int kCount = 20000;
    ScopedEnv env(kQuickReconnect);
    TestingDevServer server;
    // The whole stream is kept: a client far behind the publisher (under valgrind, say) must
    // still be able to resume, which is what this test is about, not the history's bounds.
    ServerOptions options;
    options.historyMax = kCount;
    StartServer(server, options);
    Client client;
    ASSERT_EQ(client.Connect(server.BaseUrl()), 0);

    constexpr auto kInterval = 250us;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(1, kCount - 1);
    std::vector<int> dropsAfter(5);
    for (int& n : dropsAfter) n = moment(random);
    std::sort(dropsAfter.begin(), dropsAfter.end());

    RestPublisher rest(server.Port());
    std::atomic<int> published{0};
    std::atomic<int> refused{0};
    std::thread publisher([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kCount; ++i) {
        if (overTheRoute) {
          if (!rest.Publish("k", std::to_string(i))) ++refused;
        } else {
          Publish(server, "k", std::to_string(i));
        }
        published.store(i + 1, std::memory_order_release);
        std::this_thread::sleep_until(start + (i + 1) * kInterval);
      }
    });
    std::size_t cut = 0;
    for (const int after : dropsAfter) {
      WaitUntil([&] { return published.load(std::memory_order_acquire) >= after; }, 60s);
      // Drops close together wait for the reconnection, so that each one cuts a connection.
      WaitUntil([&] { return server.Clients().size() == 1; });
      cut += server.DropClients();
    }
    publisher.join();
    ASSERT_EQ(refused, 0);
    EXPECT_EQ(cut, dropsAfter.size());

    // The rest may still be on its way (slowly under valgrind): wait as long as it comes.
    std::size_t before = 0;
    while (!client.Received().WaitForCount(kCount, 20s) && client.Received().Count() > before) {
      before = client.Received().Count();
    }
    ASSERT_EQ(client.Received().Count(), static_cast<std::size_t>(kCount))
        << "nothing more arrived for 20 s";
    const std::vector<Notification> all = client.Received().All();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kCount));
    std::size_t firstWrong = 0;
    while (firstWrong < all.size() && all[firstWrong].payload == std::to_string(firstWrong)) {
      ++firstWrong;
    }
    EXPECT_EQ(firstWrong, all.size())
        << "received " << all[firstWrong] << " in place of " << firstWrong;
    // The last drop may come after the client already holds every notification: its
    // reconnection may still be on its way.
    EXPECT_TRUE(server.WaitForHellos(1 + cut, kWait));
    EXPECT_EQ(server.HellosAccepted(), 1 + cut);
    const Json state = Json::parse(server.StateJson());
    EXPECT_EQ(state["sessions"].size(), 1U) << "a reconnection began a new session";
  }
}

// Runs in a process of its own (the log level is read once per process), standard error going
// to a file: a gap, a session not resumed and a replayed notification. Exits 0 when the gap and
// the missed session are logged at "info", and the dropped duplicate only at "debug", and the
// sessions' secrets nowhere.
[[noreturn]] void ResumeLogScenario(const char* level) {
  zor_test::SetEnvironment("QEM_NOTIF_LOG", level);
  zor_test::SetEnvironment("QEM_NOTIF_RECONNECT_MIN_MS", "20");
  zor_test::SetEnvironment("QEM_NOTIF_RECONNECT_MAX_MS", "100");
  std::FILE* file = std::tmpfile();
  const int fd = file != nullptr ? fileno(file) : -1;
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
  {
    notif_test::ScriptedSocketPeer peer(
        R"({"type":"ready","session":"s1","resumed":false,"secret":"SECRET-ONE"})");
    Client client;
    if (client.Connect(peer.BaseUrl()) != 0) std::_Exit(3);
    peer.SendText(NumberedFrame(1));
    peer.SendText(NumberedFrame(4));
    // A further ready is ignored, and logged at debug without its text.
    peer.SendText(R"({"type":"ready","session":"s9","resumed":true,"secret":"SECRET-NINE"})");
    if (!client.Received().WaitForCount(2)) std::_Exit(4);
    peer.AnswerNextHello(
        R"({"type":"ready","session":"s2","resumed":false,"secret":"SECRET-TWO"})");
    peer.Drop();
    if (!peer.WaitForHellos(2, kWait)) std::_Exit(5);
    peer.SendText(NumberedFrame(1));
    peer.SendText(NumberedFrame(1));
    peer.SendText(NumberedFrame(2));
    if (!client.Received().WaitForCount(4)) std::_Exit(6);
    // The secret went into the resume.
    if (peer.HelloTexts().at(1).find("SECRET-ONE") == std::string::npos) std::_Exit(7);
  }
  std::fflush(stderr);
  std::string logged;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) logged.append(buffer, n);
  const auto has = [&](const char* text) { return logged.find(text) != std::string::npos; };
  if (!has("info: notifications may have been missed: 4 follows 1")) std::_Exit(10);
  if (has("missed: 2 follows") || has("missed: 1 follows")) std::_Exit(11);
  if (!has("info: session not resumed: notifications sent while disconnected may have been "
           "missed")) {
    std::_Exit(12);
  }
  const bool debug = std::string(level) == "debug";
  if (has("debug: notification 1 dropped: 1 was taken already") != debug) std::_Exit(13);
  // A session's secret is never written, whatever the level.
  if (has("SECRET")) std::_Exit(14);
  if (has("frame ignored: a further ready") != debug) std::_Exit(15);
  std::_Exit(0);
}

TEST(NotifApiResumeLogDeathTest, GapsAndMissedSessionsAtInfoDuplicatesAtDebug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    EXPECT_EXIT(ResumeLogScenario(level), testing::ExitedWithCode(0), "");
  }
}

// --- TLS ------------------------------------------------------------------------------------

TEST(NotifApiTls, VerifiesTheServerAgainstTheTrustStore) {
  zor_test::TestPki pki;
  ServerOptions tls;
  tls.certFile = pki.Server().certificateChain;
  tls.keyFile = pki.Server().privateKey;
  DevServer server;
  StartServer(server, tls);
  ServerOptions wrongNameTls;
  wrongNameTls.certFile = pki.WrongNameServer().certificateChain;
  wrongNameTls.keyFile = pki.WrongNameServer().privateKey;
  DevServer wrongName;
  StartServer(wrongName, wrongNameTls);
  DevServer plain;
  StartServer(plain);
  // A common name and no subject alternative name: refused even where the name matches.
  ServerOptions cnOnlyTls;
  cnOnlyTls.certFile = pki.NoAltNameLocalhostServer().certificateChain;
  cnOnlyTls.keyFile = pki.NoAltNameLocalhostServer().privateKey;
  DevServer cnOnly;
  StartServer(cnOnly, cnOnlyTls);
  const std::string cnOnlyPort = std::to_string(cnOnly.Port());
  const std::string port = std::to_string(server.Port());
  ASSERT_EQ(server.BaseUrl(), "https://127.0.0.1:" + port);

  struct Case {
    const char* what;
    std::string url;
    const std::string* trusted;  // SSL_CERT_FILE; null: unset, the system's store
    bool connects;
  };
  const Case cases[] = {
      {"test CA trusted, IP address", server.BaseUrl(), &pki.CaCertificate(), true},
      {"test CA trusted, host name", "https://localhost:" + port, &pki.CaCertificate(), true},
      {"system store only", server.BaseUrl(), nullptr, false},
      {"another CA trusted", server.BaseUrl(), &pki.OtherCaCertificate(), false},
      {"certificate for another name", wrongName.BaseUrl(), &pki.CaCertificate(), false},
      {"certificate with only a common name, host name", "https://localhost:" + cnOnlyPort,
       &pki.CaCertificate(), false},
      {"certificate with only a common name, IP address", cnOnly.BaseUrl(), &pki.CaCertificate(),
       false},
      // The file's certificates anchor chains that end in them; the server's own certificate
      // (not self-signed) put there anchors nothing.
      {"server's own certificate as the trust store", server.BaseUrl(),
       &pki.Server().certificateChain, false},
      {"plain WebSocket to a TLS server", "http://127.0.0.1:" + port, &pki.CaCertificate(), false},
      {"no fallback from TLS to plain", "https" + plain.BaseUrl().substr(4), &pki.CaCertificate(),
       false},
  };
  std::uint64_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env{{"QEM_NOTIF_CONNECT_TIMEOUT_MS", "3000"}};
    if (c.trusted != nullptr) {
      env.Set("SSL_CERT_FILE", *c.trusted);
    } else {
      env.Unset("SSL_CERT_FILE");
    }
    Client client;
    ASSERT_EQ(client.Connect(c.url), c.connects ? 0 : -1);
    if (!c.connects) continue;
    EXPECT_EQ(server.HellosAccepted(), ++accepted);
    ASSERT_EQ(Publish(server, "tls", "over wss"), 1U);
    ASSERT_TRUE(client.Received().WaitForCount(1));
    EXPECT_EQ(client.Received().All(), (std::vector<Notification>{{"over wss", "tls"}}));
    QEMOmniNotifApiDisconnect(client.Handle());
    ASSERT_TRUE(server.WaitForClients(0, kWait));
  }
  EXPECT_EQ(server.HellosAccepted(), accepted);
  EXPECT_EQ(wrongName.HellosAccepted(), 0U);
  EXPECT_EQ(plain.HellosAccepted(), 0U);
  EXPECT_EQ(cnOnly.HellosAccepted(), 0U);
}

// --- Closing --------------------------------------------------------------------------------

// The handler may close its own handle: Disconnect, and Destroy, from inside it return, the
// connection goes, and no further notification is handed over.
TEST(NotifApiClose, DisconnectAndDestroyFromInsideTheHandler) {
  DevServer server;
  StartServer(server);

  {
    Client client;
    ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
    std::atomic<int> result{1};
    client.Received().SetHook(
        [&](const Notification&) { result = QEMOmniNotifApiDisconnect(client.Handle()); });
    ASSERT_EQ(Publish(server, "k", "close yourself"), 1U);
    ASSERT_TRUE(client.Received().WaitForCount(1));
    ASSERT_TRUE(WaitUntil([&] { return result != 1; }));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(server.WaitForClients(0, kWait));
    // Still a usable handle.
    client.Received().SetHook(nullptr);
    ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
    ASSERT_EQ(Publish(server, "k", "again"), 1U);
    ASSERT_TRUE(client.Received().WaitForCount(2));
    QEMOmniNotifApiDisconnect(client.Handle());
    ASSERT_TRUE(server.WaitForClients(0, kWait));
  }

  Recorder recorder;
  QEMOmniNotifApiHandle handle = nullptr;
  ASSERT_EQ(QEMOmniNotifApiCreate(&handle), 0);
  QEMOmniNotifApiOnNotifySystem(handle, &Recorder::Handler, &recorder);
  ASSERT_EQ(QEMOmniNotifApiConnect(handle, server.BaseUrl().c_str(), "", "alice", "plat-1", nullptr,
                                   "en"),
            0);
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  int result = 1;
  recorder.SetHook([&](const Notification&) {
    std::lock_guard<std::mutex> lock(mu);
    if (destroyed) return;  // counted by the recorder, and found below
    result = QEMOmniNotifApiDestroy(&handle);
    destroyed = true;
    cv.notify_all();
  });
  for (int i = 0; i < 20; ++i) Publish(server, "k", "destroy yourself " + std::to_string(i));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return destroyed; }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_TRUE(server.WaitForClients(0, kWait));
  EXPECT_EQ(recorder.Count(), 1U);
}

// Destroy from another thread waits, bounded, for a handler call in flight to return, so that
// the handler's code and context may go once it has returned.
TEST(NotifApiClose, DestroyWaitsForAHandlerCallInFlight) {
  DevServer server;
  StartServer(server);
  auto client = std::make_unique<Client>();
  ASSERT_EQ(client->Connect(server.BaseUrl()), 0);
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  client->Received().SetHook([&](const Notification&) {
    WaitUntil([&] { return release.load(); });
    returned = true;
  });
  ASSERT_EQ(Publish(server, "k", "slow handler"), 1U);
  ASSERT_TRUE(client->Received().WaitForCount(1));  // the handler is now running
  // Nothing can tell when Destroy has begun to wait; a library that did not wait would have
  // returned long before this delay ends.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  EXPECT_EQ(QEMOmniNotifApiDestroy(&client->Handle()), 0);
  EXPECT_TRUE(returned) << "Destroy returned while the handler was still running";
  releaser.join();
}

// Destroy from another thread returns, after its bounded wait, even while a handler call is
// blocked on a lock the destroying thread holds; once Destroy has returned, no new call begins,
// although notifications were still queued.
TEST(NotifApiClose, NoHandlerCallBeginsAfterDestroyReturns) {
  DevServer server;
  StartServer(server);
  auto client = std::make_unique<Client>();
  ASSERT_EQ(client->Connect(server.BaseUrl()), 0);

  std::mutex hostLock;  // a lock of the host's, which its handler also takes
  std::atomic<int> finishedCalls{0};
  client->Received().SetHook([&](const Notification&) {
    std::lock_guard<std::mutex> lock(hostLock);
    ++finishedCalls;
  });
  {
    std::unique_lock<std::mutex> held(hostLock);
    for (int i = 0; i < 200; ++i) Publish(server, "k", "queued " + std::to_string(i));
    ASSERT_TRUE(client->Received().WaitForCount(1));  // now blocked on hostLock
    EXPECT_EQ(QEMOmniNotifApiDestroy(&client->Handle()), 0);
    EXPECT_EQ(client->Handle(), nullptr);
  }
  EXPECT_TRUE(WaitUntil([&] { return finishedCalls == 1; }));
  EXPECT_TRUE(server.WaitForClients(0, kWait));
  EXPECT_EQ(client->Received().Count(), 1U);
  client.reset();
  EXPECT_EQ(finishedCalls, 1);
  // The handler's last step is to let go of hostLock; wait for that before the lock goes.
  std::lock_guard<std::mutex> last(hostLock);
}

// --- Diagnostics ----------------------------------------------------------------------------

// Runs in a process of its own (the level is read once per process): a URL with a password, a
// refused connect, then a connection with one notification and one ignored frame, with
// standard error going to a file. Exits 0 when what was logged fits the level: nothing when
// off, the refusals but no payload at "info", payloads only at "debug", never the password.
[[noreturn]] void LogScenario(const char* level) {
  zor_test::SetEnvironment("QEM_NOTIF_LOG", level);
  std::FILE* file = std::tmpfile();
  const int fd = file != nullptr ? fileno(file) : -1;
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
  {
    TestingDevServer server;
    std::string error;
    if (!server.Start(ServerOptions(), &error)) std::_Exit(3);
    Client client;
    const std::string base = server.BaseUrl();
    if (client.Connect("http://user:hunter2@" + base.substr(7)) != -1) std::_Exit(7);
    if (client.Connect(server.BaseUrl(), Identity{nullptr}) != -1) std::_Exit(4);
    if (client.Connect(server.BaseUrl()) != 0) std::_Exit(5);
    server.SendRawFrame(R"({"type":"unknown","payload":"secret-ignored"})");
    // What the server sends cannot forge a log line nor reach the terminal as a control.
    Publish(server, "secret-key", "secret-payload\n[QEMOmniNotifApi] error: forged\x1b[2J");
    if (!client.Received().WaitForCount(1)) std::_Exit(6);
  }
  std::fflush(stderr);
  std::string logged;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) logged.append(buffer, n);
  const bool refusal = logged.find("user must be a string") != std::string::npos &&
                       logged.find("user information") != std::string::npos;
  if (logged.find("hunter2") != std::string::npos) std::_Exit(11);
  const bool payloads = logged.find("secret-payload") != std::string::npos &&
                        logged.find("secret-ignored") != std::string::npos;
  const bool anySecret = logged.find("secret") != std::string::npos;
  bool fits = false;
  const bool forged = logged.find("\n[QEMOmniNotifApi] error: forged") != std::string::npos ||
                      logged.find('\x1b') != std::string::npos;
  if (forged) std::_Exit(12);
  if (std::string(level) == "debug") {
    fits = refusal && payloads &&
           logged.find("secret-payload\\n[QEMOmniNotifApi] error: forged\\x1b[2J") !=
               std::string::npos;
  } else if (std::string(level) == "info" || std::string(level) == "error") {
    fits = refusal && !anySecret;
  } else {
    fits = logged.empty();
  }
  std::_Exit(fits ? 0 : 10);
}

TEST(NotifApiLogDeathTest, PayloadsAreLoggedOnlyAtDebugLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* level : {"", "off", "error", "info", "debug"}) {
    SCOPED_TRACE(level);
    EXPECT_EXIT(LogScenario(level), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
