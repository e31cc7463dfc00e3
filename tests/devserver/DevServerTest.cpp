// The development server against hostile or careless peers, started in-process on a free port:
// documents nested too deep, sockets that never say hello, clients that never read, descriptors
// running out; and the server still serving afterwards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DevServer.h"
#include "RawPeer.h"
#include "SubscriptionBook.h"
#include "Wait.h"

namespace zor_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zor::devserver::DevServer;
using zor::devserver::PublishRequest;
using zor::devserver::ServerOptions;
using zor::devserver::SubscriptionBook;

// The nesting the server accepts at most, as documented.
constexpr std::size_t kDepthLimit = 64;

void StartServer(DevServer& server, const ServerOptions& options = ServerOptions()) {
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
}

Json Parsed(const HttpReply& reply) {
  return Json::parse(reply.body, nullptr, false);
}

// Opens `ws` and says hello as `user`; true when the server answered "ready".
bool Hello(RawWebSocket& ws, std::uint16_t port, const std::string& user, int receiveBuffer = 0) {
  if (ws.Open(port, "/api/socket", {}, receiveBuffer) != 101) return false;
  if (!ws.Send(R"({"type":"hello","user":")" + user + "\"}")) return false;
  const auto answer = ws.Read(kWait);
  return answer && Json::parse(answer->payload, nullptr, false).value("type", "") == "ready";
}

// A hello accepted: the server answers "ready".
void ExpectReady(std::uint16_t port) {
  RawWebSocket ws;
  EXPECT_TRUE(Hello(ws, port, "alice"));
}

std::size_t PublishTo(DevServer& server, const std::string& user, const std::string& payload) {
  PublishRequest request;
  request.key = "k";
  request.payload = payload;
  request.users.emplace(1, user);
  return server.Publish(request);
}

// A document of 100 000 levels (200 kB) used to overflow the stack wherever the server copied a
// value out of it. Now every route refuses it with 400 (a hello with an error frame), and one
// just within the limit is still taken.
TEST(DevServerInput, DeeplyNestedJsonIsRefusedAndTheServerGoesOn) {
  DevServer server;
  StartServer(server);
  const std::uint16_t port = server.Port();
  const std::string deep = NestedArrays(100000);
  const std::string tooDeep = NestedArrays(kDepthLimit);  // inside an object: one level more
  const std::string deepest = NestedArrays(kDepthLimit - 1);

  struct Case {
    const char* route;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/api/notify", R"({"items":[{"type":)" + deep + "}]}", 400},
      {"/api/notify", deep, 400},
      {"/api/publish", R"({"key":"k","payload":"p","extra":)" + deep + "}", 400},
      {"/api/publish", R"({"key":)" + deep + R"(,"payload":"p"})", 400},
      {"/api/publish", R"({"key":"k","payload":"p","extra":)" + tooDeep + "}", 400},
      {"/api/publish", R"({"key":"k","payload":"p","extra":)" + deepest + "}", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.substr(0, 40));
    const HttpReply r = Http(port, "POST", c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(Parsed(r), (Json{{"error", "JSON nested deeper than 64 levels"}})) << r.body;
    }
  }

  RawWebSocket ws;
  ASSERT_EQ(ws.Open(port), 101);
  ASSERT_TRUE(ws.Send(R"({"type":"hello","user":"alice","extra":)" + deep + "}"));
  const auto answer = ws.Read(kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, R"({"type":"error","message":"JSON nested deeper than 64 levels"})");
  EXPECT_TRUE(ws.WaitForEnd(kWait));

  EXPECT_EQ(Http(port, "GET", "/api/state").status, 200);
  ExpectReady(port);
}

// --- Routes and who may use them --------------------------------------------------------------

// A request with the Host and the further header lines given (each ending in "\r\n"); no Host
// line at all when `host` is null.
HttpReply Request(std::uint16_t port, const std::string& method, const std::string& target,
                  const char* host, const std::string& extraHeaders = {},
                  const std::string& body = {}) {
  return HttpExchange(port, method + " " + target + " HTTP/1.1\r\n" +
                                (host != nullptr ? std::string("Host: ") + host + "\r\n" : "") +
                                "Connection: close\r\n" + extraHeaders + "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// curl -I: a HEAD gets the GET's status and header fields, its Content-Length included, and no
// body, on a connection that stays usable.
TEST(DevServerRequests, HeadAnswersAsGetWithoutABody) {
  DevServer server;
  StartServer(server, ServerOptions());
  for (const char* target : {"/api/state", "/"}) {
    SCOPED_TRACE(target);
    const HttpReply get = Http(server.Port(), "GET", target);
    const HttpReply head = Http(server.Port(), "HEAD", target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(std::regex_search(
        head.headerText,
        std::regex("\r\nContent-Length: " + std::to_string(get.body.size()) + "(\r|$)")))
        << head.headerText;
  }
}

// Routes answer at the root, under /Omninotification and under the prefixes given, and nowhere
// else: a wrong server URL path gets a 404 that names the right ones. The console's page is at
// each prefix followed by "/".
TEST(DevServerRequests, RoutesAnswerOnlyUnderTheirPrefixes) {
  DevServer server;
  ServerOptions options;
  options.prefixes.push_back("extra/path/");  // taken as /extra/path
  StartServer(server, options);
  const std::uint16_t port = server.Port();
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/api/state", 200},
      {"/api/state?since=1", 200},
      {"/Omninotification/api/state", 200},
      {"/extra/path/api/state", 200},
      {"/omni/api/state", 404},
      {"/omninotification/api/state", 404},
      {"/Omninotification/x/api/state", 404},
      {"/OmniSpace/api/state", 404},
      {"//api/state", 404},
      {"/api/state/", 404},
      {"/extra/api/state", 404},
      {"/api", 404},
      {"/console/", 404},
      {"/console/nothing.js", 404},
      {"/Omninotification/console/console.js", 200},
      {"/", 200},
      {"/Omninotification/", 200},
      {"/Omninotification", 308},
      {"/extra/path/", 200},
      {"/extra/", 404},
  };
  const std::string expected =
      "no such route: the routes are / (the console), /api/socket, /api/notify, /api/publish, "
      "/api/state and /api/events, at the root or under /Omninotification or /extra/path";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = Http(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(Parsed(r), (Json{{"error", expected}}));
    }
  }
  EXPECT_EQ(
      Http(port, "POST", "/Omninotification/api/publish", R"({"key":"k","payload":"p"})").status,
      200);

  RawWebSocket underPrefix;
  EXPECT_EQ(underPrefix.Open(port, "/Omninotification/api/socket"), 101);
  RawWebSocket elsewhere;
  EXPECT_EQ(elsewhere.Open(port, "/omni/api/socket"), 404);
}

// A page in a browser must not reach the server for another site: a foreign Origin is refused,
// and so is a Host that names anything but an IP address or localhost (a DNS-rebinding name),
// unless the server was told to accept it. Programs send no Origin and are not affected.
TEST(DevServerRequests, ForeignOriginsAndHostsAreRefused) {
  DevServer server;
  ServerOptions options;
  options.allowedHosts = {"dev.box"};
  options.allowedOrigins = {"http://tool.example:3000/"};
  StartServer(server, options);
  const std::uint16_t port = server.Port();
  const std::string p = std::to_string(port);
  const std::string own = "127.0.0.1:" + p;
  const std::string local = "localhost:" + p;
  struct Case {
    std::string host;  // "-": no Host line
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {own, "", 200},
      {"-", "", 200},
      {"127.0.0.1", "", 200},
      {local, "", 200},
      {"LocalHost", "", 200},
      {"[::1]:" + p, "", 200},
      {"10.1.2.3:80", "", 200},
      {"dev.box", "", 200},
      {"DEV.BOX:8080", "", 200},
      {"evil.example:" + p, "", 403},
      {"localhost.evil.example", "", 403},
      {"127.0.0.1.nip.io:" + p, "", 403},
      {"dev.box.evil.example", "", 403},
      {"", "", 403},
      {"[::1", "", 403},
      {"::1", "", 403},
      {"[127.0.0.1]", "", 403},
      {"127.0.0.1:port", "", 403},
      {own, "http://" + own, 200},
      {own, "HTTP://127.0.0.1:" + p, 200},
      {local, "http://" + local, 200},
      {own, "http://tool.example:3000", 200},
      {own, "http://evil.example", 403},
      {own, "null", 403},
      {own, "http://127.0.0.1:1", 403},
      {own, "https://" + own, 403},
      {own, "http://localhost:" + p, 403},  // not this request's own host
      {"evil.example:" + p, "http://evil.example:" + p, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host: " + c.host + ", Origin: " + c.origin);
    const std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    const char* host = c.host == "-" ? nullptr : c.host.c_str();
    const HttpReply r = Request(port, "GET", "/api/state", host, origin);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(Parsed(r).contains("error")) << r.body;
    }
  }

  // A refused publish sends nothing; a refused upgrade opens no WebSocket.
  RawWebSocket client;
  ASSERT_TRUE(Hello(client, port, "alice"));
  const std::string publish = R"({"key":"k","payload":"from a foreign page"})";
  EXPECT_EQ(
      Request(port, "POST", "/api/publish", own.c_str(), "Origin: http://evil.example\r\n", publish)
          .status,
      403);
  EXPECT_EQ(Request(port, "POST", "/api/publish", "rebound.example", "", publish).status, 403);
  ASSERT_EQ(PublishTo(server, "alice", "the first"), 1U);
  const auto frame = client.Read(kWait);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(Json::parse(frame->payload)["payload"], "the first");

  RawWebSocket foreign;
  EXPECT_EQ(foreign.Open(port, "/api/socket", "Origin: http://evil.example\r\n"), 403);
  RawWebSocket ownPage;
  EXPECT_EQ(ownPage.Open(port, "/api/socket", "Origin: http://" + own + "\r\n"), 101);
}

// A notification whose frame would be larger than the notification library takes by default
// (1 MiB) would close every client's connection: it is refused with 413, and one that fits with
// the largest number a session can give it is sent.
TEST(DevServerRequests, APublishWhoseFrameIsTooLargeIsRefused) {
  DevServer server;
  StartServer(server);
  const std::uint16_t port = server.Port();
  RawWebSocket client;
  ASSERT_TRUE(Hello(client, port, "alice"));
  const std::string frameStart = R"({"type":"notification","key":"k","payload":")";
  const std::size_t limit = 1024 * 1024;
  const auto body = [](std::size_t payloadSize) {
    return R"({"key":"k","payload":")" + std::string(payloadSize, 'x') + "\"}";
  };
  const std::string largestSeq = R"(,"seq":9007199254740991)";
  const std::size_t fits = limit - frameStart.size() - 2 - largestSeq.size();

  // Within the body limit, and yet its frame would not fit.
  const HttpReply refused = Http(port, "POST", "/api/publish", body(fits + 1));
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(Parsed(refused).contains("error")) << refused.body;

  const HttpReply sent = Http(port, "POST", "/api/publish", body(fits));
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(Parsed(sent), (Json{{"delivered", 1}, {"reached", 1}}));
  const auto frame = client.Read(kWait);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload.size(), limit - largestSeq.size() + std::string(R"(,"seq":1)").size());
}

// Lines for the -v log, collected for the test's thread.
class LogLines {
 public:
  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(_mu);
      _lines.push_back(line);
    }
    _added.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(_mu);
    return _lines;
  }
  // Waits until a line holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mu);
    return _added.wait_for(lock, timeout, [&] {
      for (const std::string& line : _lines) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex _mu;
  std::condition_variable _added;
  std::vector<std::string> _lines;
};

// --- The console ----------------------------------------------------------------------------

// The console's event stream sends the whole state at once and again after every change (a
// client, a subscription, a publish), and ends when its peer goes or the server stops. A foreign
// page cannot open it, and a rebinding name cannot load the console.
TEST(DevServerConsole, TheEventStreamSendsTheStateNowAndOnEveryChange) {
  LogLines log;
  DevServer server;
  ServerOptions options;
  options.verbose = true;
  options.log = [&log](const std::string& line) { log.Add(line); };
  StartServer(server, options);
  const std::uint16_t port = server.Port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  RawStream events;
  ASSERT_TRUE(events.Open(port, "GET /Omninotification/api/events HTTP/1.1\r\nHost: " + host +
                                    "\r\nAccept: text/event-stream\r\n\r\n"));
  ASSERT_TRUE(events.ReadUntil("\r\n\r\n", kWait));
  EXPECT_EQ(events.Received().rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << events.Received();
  EXPECT_NE(events.Received().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  ASSERT_TRUE(events.ReadUntil("event: state\ndata: {\"clients\":[]", kWait));

  RawWebSocket alice;
  ASSERT_TRUE(Hello(alice, port, "alice"));
  EXPECT_TRUE(events.ReadUntil("\"user\":\"alice\"", kWait)) << events.Received();
  const std::string subscribe =
      R"({"items":[{"type":"SUBSCRIPTION","platformID":"","data":{"TokenID":"T","action":"subscribe","UserList":["alice"]}}]})";
  ASSERT_EQ(Http(port, "POST", "/api/notify", subscribe).status, 200);
  EXPECT_TRUE(events.ReadUntil("\"token\":\"T\"", kWait)) << events.Received();
  ASSERT_EQ(Http(port, "POST", "/api/publish", R"({"key":"k","payload":"p","token":"T"})").status,
            200);
  EXPECT_TRUE(events.ReadUntil("\"delivered\":1", kWait)) << events.Received();

  // A stream whose peer goes is closed at once, not at its next write.
  {
    RawStream gone;
    ASSERT_TRUE(gone.Open(port, "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    ASSERT_TRUE(gone.ReadUntil("event: state", kWait));
  }
  EXPECT_TRUE(log.WaitFor("event stream closed", kWait));

  EXPECT_EQ(
      Request(port, "GET", "/api/events", host.c_str(), "Origin: http://evil.example\r\n").status,
      403);
  EXPECT_EQ(Request(port, "GET", "/", ("rebound.example:" + std::to_string(port)).c_str()).status,
            403);
  const HttpReply page = Request(port, "GET", "/", host.c_str());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headerText.find("frame-ancestors 'none'"), std::string::npos) << page.headerText;

  server.Stop();
  EXPECT_TRUE(events.WaitForEnd(kWait));
}

std::string EventsRequest(std::uint16_t port) {
  return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Past the limit on open event streams, one more is refused with 503 and the reason, while those
// open go on; once one of them has gone, another is served again.
TEST(DevServerConsole, EventStreamsPastTheLimitAreRefusedWith503) {
  DevServer server;
  ServerOptions options;
  options.maxEventStreams = 2;
  StartServer(server, options);
  const std::uint16_t port = server.Port();
  RawStream first;
  auto second = std::make_unique<RawStream>();
  for (RawStream* stream : {&first, second.get()}) {
    ASSERT_TRUE(stream->Open(port, EventsRequest(port)));
    ASSERT_TRUE(stream->ReadUntil("event: state", kWait)) << stream->Received();
  }
  const HttpReply refused = Http(port, "GET", "/api/events");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.headerText.find("Retry-After: 5\r\n"), std::string::npos) << refused.headerText;
  EXPECT_NE(Parsed(refused).value("error", "").find("--max-event-streams"), std::string::npos)
      << refused.body;
  PublishTo(server, "nobody", "still-pushed");
  EXPECT_TRUE(first.ReadUntil("still-pushed", kWait));

  second.reset();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    RawStream third;
    ASSERT_TRUE(third.Open(port, EventsRequest(port)));
    ASSERT_TRUE(third.ReadUntil("\r\n\r\n", kWait));
    served = third.Received().rfind("HTTP/1.1 200 ", 0) == 0;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// However fast the state changes, a stream gets it at most about ten times a second, the newest
// state each time; and a stream that does not read meanwhile piles nothing up: read again, it
// gets the event that was being written and the newest state, not one per change it missed.
TEST(DevServerConsole, StreamsGetTheNewestStateAndNoBacklogOfOldOnes) {
  DevServer server;
  StartServer(server);
  const std::uint16_t port = server.Port();
  RawStream reader;
  ASSERT_TRUE(reader.Open(port, EventsRequest(port)));
  ASSERT_TRUE(reader.ReadUntil("event: state", kWait));

  constexpr int kChanges = 300;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 1; i <= kChanges; ++i) PublishTo(server, "nobody", "burst-" + std::to_string(i));
  ASSERT_TRUE(reader.ReadUntil("\"payload\":\"burst-" + std::to_string(kChanges) + "\"", kWait));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // Pushes are at least 100 ms apart; one may have been on its way when the burst began.
  const std::size_t mostPushes = 2 + static_cast<std::size_t>(elapsed / 100ms);
  EXPECT_LE(Occurrences(reader.Received(), "event: state"), 1 + mostPushes)
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";

  // A state of about 8 MB, more than the sockets' buffers take: the first event to a stream that
  // does not read is still being written when the next ones come.
  for (int token = 0; token < 9; ++token) {
    Json users = Json::array();
    for (int user = 0; user < 900; ++user) {
      users.push_back(std::to_string(user) + std::string(990, 'u'));
    }
    const Json item{{"type", "SUBSCRIPTION"},
                    {"platformID", ""},
                    {"data",
                     {{"TokenID", "T" + std::to_string(token)},
                      {"action", "subscribe"},
                      {"UserList", std::move(users)}}}};
    ASSERT_EQ(Http(port, "POST", "/api/notify", Json{{"items", {item}}}.dump()).status, 200);
  }
  RawStream stalled;
  ASSERT_TRUE(stalled.Open(port, EventsRequest(port), 1));
  // Changes one push apart, each seen by the reader, while the stalled stream reads nothing.
  constexpr int kPushes = 6;
  for (int i = 1; i <= kPushes; ++i) {
    const std::string payload = "apart-" + std::to_string(i);
    PublishTo(server, "nobody", payload);
    ASSERT_TRUE(reader.ReadUntil("\"payload\":\"" + payload + "\"", kWait)) << payload;
  }
  const std::string newest = "\"payload\":\"apart-" + std::to_string(kPushes) + "\"";
  ASSERT_TRUE(stalled.ReadUntil(newest, kWait));
  // The first event, perhaps one more that the sockets' buffers took, and the newest.
  EXPECT_LE(Occurrences(stalled.Received(), "event: state"), 3U);
}

// --- Liveness ----------------------------------------------------------------------------------

// The ready frame announces the heartbeat. Clients that are sent nothing get one at about that
// interval (up to a tick of a tenth of it early, as documented), each on its own schedule
// though they share the server's ticks, well within the three intervals a client waits; a client
// whose connection ended meanwhile stops nobody's; one that is sent notifications gets none
// while they keep coming. Zero turns it off: a plain ready, and silence.
TEST(DevServerHeartbeat, IsAnnouncedAndSentOnlyWhenNothingElseIs) {
  constexpr auto kInterval = 600ms;
  DevServer server;
  ServerOptions options;
  options.heartbeat = kInterval;
  StartServer(server, options);
  RawWebSocket ws;
  ASSERT_EQ(ws.Open(server.Port()), 101);
  ASSERT_TRUE(ws.Send(R"({"type":"hello","user":"alice"})"));
  auto ready = ws.Read(kWait);
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(server.Clients().size(), 1u);
  // The secret goes last (its value: DevServerResume).
  const std::string head = R"({"type":"ready","heartbeatMs":600,"session":")" +
                           server.Clients()[0].session + R"(","resumed":false,"secret":")";
  EXPECT_EQ(ready->payload.substr(0, head.size()), head);

  // The gaps before each of a silent client's next `count` frames, all of which must be
  // heartbeats.
  auto heartbeatGaps = [](RawWebSocket& silent, int count) {
    std::vector<std::chrono::steady_clock::duration> gaps;
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      const auto frame = silent.Read(kWait);
      if (!frame || frame->payload != R"({"type":"heartbeat"})") break;
      const auto now = std::chrono::steady_clock::now();
      gaps.push_back(now - last);
      last = now;
    }
    return gaps;
  };
  auto alice = std::async(std::launch::async, heartbeatGaps, std::ref(ws), 4);

  // Another silent client a third of an interval later, one gone at once, and a busy one.
  std::this_thread::sleep_for(kInterval / 3);
  RawWebSocket carol;
  ASSERT_TRUE(Hello(carol, server.Port(), "carol"));
  auto carolGaps = std::async(std::launch::async, heartbeatGaps, std::ref(carol), 3);
  {
    RawWebSocket dave;
    ASSERT_TRUE(Hello(dave, server.Port(), "dave"));
  }
  RawWebSocket bob;
  ASSERT_TRUE(Hello(bob, server.Port(), "bob"));
  // Notifications every 50 ms for well over the interval: nothing else comes between them.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(PublishTo(server, "bob", "n"), 1u);
    const auto frame = bob.Read(kWait);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Json::parse(frame->payload)["type"], "notification") << frame->payload;
    std::this_thread::sleep_for(50ms);
  }

  for (auto* gaps : {&alice, &carolGaps}) {
    const auto got = gaps->get();
    EXPECT_EQ(got.size(), gaps == &alice ? 4u : 3u);
    for (const auto gap : got) {
      // Not before the interval less a tick, whatever the load (timers never fire early; the
      // margin is for this thread's own delays in reading the frame before), and long before
      // a client would count the connection as lost.
      EXPECT_GE(gap, kInterval / 2);
      EXPECT_LE(gap, 3 * kInterval);
    }
  }

  DevServer quiet;
  options.heartbeat = 0ms;
  StartServer(quiet, options);
  RawWebSocket other;
  ASSERT_EQ(other.Open(quiet.Port()), 101);
  ASSERT_TRUE(other.Send(R"({"type":"hello","user":"bob"})"));
  ready = other.Read(kWait);
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(quiet.Clients().size(), 1u);
  const std::string quietHead = R"({"type":"ready","session":")" + quiet.Clients()[0].session +
                                R"(","resumed":false,"secret":")";
  EXPECT_EQ(ready->payload.substr(0, quietHead.size()), quietHead);
  EXPECT_FALSE(other.Read(600ms).has_value());
}

// --- Limits ------------------------------------------------------------------------------------

// A WebSocket that never says hello is closed once the deadline has passed; one that said hello
// in time stays, well past that deadline.
TEST(DevServerLimits, ASocketWithoutHelloIsClosedAtTheDeadline) {
  DevServer server;
  ServerOptions options;
  options.helloTimeout = 200ms;
  StartServer(server, options);

  RawWebSocket greeted;
  ASSERT_TRUE(Hello(greeted, server.Port(), "alice"));
  RawWebSocket silent;
  ASSERT_EQ(silent.Open(server.Port()), 101);
  const auto closing = silent.Read(kWait);
  ASSERT_TRUE(closing.has_value()) << "the silent socket was kept";
  EXPECT_EQ(closing->opcode, 8);
  EXPECT_EQ(closing->payload.substr(0, 2), std::string("\x03\xf0", 2));  // 1008
  EXPECT_TRUE(silent.WaitForEnd(kWait));

  std::this_thread::sleep_for(options.helloTimeout * 2);
  ASSERT_EQ(PublishTo(server, "alice", "still here"), 1U);
  const auto frame = greeted.Read(kWait);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(Json::parse(frame->payload)["payload"], "still here");
}

// A client that stops reading is disconnected once more than its limit waits to be sent to it,
// by bytes or by frames; a client that reads is not affected.
TEST(DevServerLimits, AClientThatDoesNotReadIsDisconnectedOverItsQueueLimit) {
  struct Case {
    const char* what;
    std::size_t maxBytes, maxFrames, payloadSize;
  };
  const Case cases[] = {
      {"bytes", 64 * 1024, 100000, 16 * 1024},
      {"frames", 16 * 1024 * 1024, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevServer server;
    ServerOptions options;
    options.maxQueueBytes = c.maxBytes;
    options.maxQueueFrames = c.maxFrames;
    StartServer(server, options);
    RawWebSocket reader;
    ASSERT_TRUE(Hello(reader, server.Port(), "reader"));
    RawWebSocket stalled;
    ASSERT_TRUE(Hello(stalled, server.Port(), "stalled", 4096));

    // Publishing outpaces the writes to the socket, whose buffers the stalled client soon
    // fills; the bound only keeps a failing test from growing the queue for long.
    const std::string payload(c.payloadSize, 'x');
    const std::size_t bound = std::size_t{32} * 1024 * 1024 / c.payloadSize;
    std::size_t sent = 0;
    while (sent < bound && PublishTo(server, "stalled", payload) == 1) ++sent;
    EXPECT_LT(sent, bound) << "the client that does not read was never disconnected";
    EXPECT_TRUE(server.WaitForClients(1, kWait));
    EXPECT_TRUE(stalled.WaitForEnd(kWait));

    ASSERT_EQ(PublishTo(server, "reader", "fine"), 1U);
    const auto frame = reader.Read(kWait);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Json::parse(frame->payload)["payload"], "fine");
  }
}

// The highest descriptor this process holds.
int HighestDescriptor() {
  int highest = 2;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir))
      highest = std::max(highest, std::atoi(entry->d_name));
    closedir(dir);
  }
  return highest;
}

// In a child process: every descriptor taken while a connection waits to be accepted, then
// given back. The server accepts it once it can, and answers.
void AcceptAfterDescriptorsRanOut() {
  DevServer server;
  ServerOptions options;
  if (!server.Start(options)) std::_Exit(3);
  // The client's thread is made while descriptors are still there: the sanitizers' runtime
  // needs one to check the new thread's state.
  std::promise<void> go;
  std::string reply;
  const std::uint16_t port = server.Port();
  std::thread client([&, ready = go.get_future()]() mutable {
    ready.wait();
    reply = std::to_string(Http(port, "GET", "/api/state").status);
  });
  const rlimit limit{static_cast<rlim_t>(HighestDescriptor() + 16),
                     static_cast<rlim_t>(HighestDescriptor() + 16)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(4);
  std::vector<int> fillers;
  for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) fillers.push_back(fd);
  if (fillers.empty()) std::_Exit(5);
  // One descriptor for the client; none is left for the server's accept.
  close(fillers.back());
  fillers.pop_back();
  go.set_value();
  std::this_thread::sleep_for(300ms);  // the server's accept fails meanwhile
  for (const int fd : fillers) close(fd);
  client.join();
  std::_Exit(reply == "200" ? 0 : 6);
}

TEST(DevServerLimitsDeathTest, AcceptGoesOnAfterDescriptorsRanOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptAfterDescriptorsRanOut(), testing::ExitedWithCode(0), "");
}

// --- What the server prints -------------------------------------------------------------------

// Users, platforms and keys come from clients: in the -v log a newline cannot forge a line and
// an escape sequence reaches no terminal. Disconnections are logged as well as connections.
TEST(DevServerLog, VerboseLinesAreEscapedAndNameEveryConnectionAndDisconnection) {
  LogLines log;
  DevServer server;
  ServerOptions options;
  options.verbose = true;
  options.log = [&log](const std::string& line) { log.Add(line); };
  StartServer(server, options);
  const std::uint16_t port = server.Port();

  {
    RawWebSocket eve;
    ASSERT_EQ(eve.Open(port), 101);
    ASSERT_TRUE(eve.Send(
        R"({"type":"hello","user":"eve\n[omninotify-server] forged\u001b[2J","platformID":"P\u009b1m"})"));
    ASSERT_TRUE(eve.Read(kWait).has_value());
    EXPECT_EQ(Http(port, "POST", "/api/publish", R"({"key":"k\u0007\r","payload":"p"})").status,
              200);
    ASSERT_TRUE(eve.Send(std::string("\x03\xe8", 2), 8));  // close, 1000
    EXPECT_TRUE(eve.WaitForEnd(kWait));
  }
  ASSERT_TRUE(server.WaitForClients(0, kWait));
  RawWebSocket bob;
  ASSERT_TRUE(Hello(bob, port, "bob"));
  server.Stop();

  const std::vector<std::string> lines = log.All();
  std::string all;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("[omninotify-server] ", 0), 0U);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control character at " << i;
      EXPECT_FALSE(c == 0xc2 && i + 1 < line.size() &&
                   static_cast<unsigned char>(line[i + 1]) < 0xa0)
          << "raw C1 control at " << i;
    }
    all += line + "\n";
  }
  const std::string expected[] = {
      R"((user eve\n[omninotify-server] forged\x1b[2J, platform P\u009b1m) connected)",
      R"(published k\x07\r to every client: reached 1 client(s))",
      "(user eve\\n[omninotify-server] forged\\x1b[2J, platform P\\u009b1m) disconnected: closed "
      "by the client (code 1000)",
      "(user bob, platform ) connected",
      "(user bob, platform ) disconnected: the server stops",
  };
  for (const std::string& text : expected)
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

// --- The program -------------------------------------------------------------------------------

extern "C" char** environ;

struct ProgramRun {
  int exitCode = -1;  // -1: did not exit in time (then killed)
  std::string out, err;
};

// Runs the server program with `arguments` until it exits by itself.
ProgramRun RunProgram(const std::vector<std::string>& arguments) {
  ProgramRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (const int fd : {out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> all = {ZOR_DEVSERVER_PROGRAM};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = spawned == 0 ? 2 : 0;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (spawned != 0) return run;
  int status = 0;
  if (open > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
  }
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A usage error exits with status 2, the reason on one line and where to read more on standard
// error, not the whole help, which would bury the reason; --help is no error.
TEST(DevServerProgram, UsageErrorsExitWithStatusTwoAndAShortMessage) {
  const std::vector<std::vector<std::string>> usageErrors = {
      {"--no-such-option"},
      {"unexpected"},
      {"--port", "99999"},
      {"--port"},
      {"--cert", "/nonexistent/chain.pem"},
      {"--hello-timeout-ms", "0"},
      {"--heartbeat-ms", "-1"},
      {"--history-max", "-1"},
      {"--history-max-bytes", "lots"},
      {"--history-ms", "86400001"},
  };
  for (const auto& arguments : usageErrors) {
    SCOPED_TRACE(arguments.front());
    const ProgramRun run = RunProgram(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("omninotify-server: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nRun with --help for more information.\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // What the user typed is printed escaped, in a usage error as in any other.
  const ProgramRun unknown = RunProgram({"--evil\x1b]0;title\x07"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("--evil\\x1b]0;title\\x07"), std::string::npos) << unknown.err;
  const ProgramRun badHost = RunProgram({"--host", "bad\x1b[2Jhost"});
  EXPECT_EQ(badHost.exitCode, 1);
  EXPECT_EQ(badHost.err,
            "omninotify-server: --host bad\\x1b[2Jhost: not an IP address nor a host name\n");

  const ProgramRun help = RunProgram({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--prefix"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace zor_test
