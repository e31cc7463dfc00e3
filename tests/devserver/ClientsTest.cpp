// The development server with the notification library as its client, started in-process on a
// free port: who a published notification reaches over the REST routes, the errors bad requests
// get; and the server as a program, stopped by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "DevServer.h"
#include "NotifClient.h"
#include "RawPeer.h"
#include "TestEnvironment.h"
#include "Wait.h"

namespace {

using Json = nlohmann::json;
using notif_test::Client;
using notif_test::Identity;
using notif_test::Notification;
using zor::devserver::DevServer;
using zor::devserver::PublishRequest;
using zor::devserver::ServerOptions;
using zor_test::HttpExchange;
using zor_test::HttpReply;
using zor_test::kWait;
using zor_test::WaitUntil;

// Reconnects within a few tens of milliseconds, so that a client sees one soon after a loss.
constexpr std::initializer_list<std::pair<const char*, const char*>> kQuickReconnect = {
    {"QEM_NOTIF_RECONNECT_MIN_MS", "20"}, {"QEM_NOTIF_RECONNECT_MAX_MS", "100"}};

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

// --- The server's REST routes ---------------------------------------------------------------

// What the module sends: JSON, with the charset named.
HttpReply Http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body = {}) {
  return zor_test::Http(port, method, target, body,
                        "Content-Type: application/json;charset=UTF-8\r\n");
}

Json Parsed(const HttpReply& reply) {
  return Json::parse(reply.body, nullptr, false);
}

// The subscription document exactly as the module lays it out.
std::string NotifyDocument(const std::string& platformID, const std::string& token,
                           const std::string& action, const std::vector<std::string>& users) {
  nlohmann::ordered_json data;
  data["TokenID"] = token;
  data["action"] = action;
  data["UserList"] = users;
  nlohmann::ordered_json item;
  item["type"] = "SUBSCRIPTION";
  item["platformID"] = platformID;
  item["data"] = data;
  nlohmann::ordered_json doc;
  doc["items"] = nlohmann::ordered_json::array({item});
  return doc.dump(2);
}

// Who a published notification reaches: subscriptions count per platform identifier and token;
// "users" picks clients by user; neither reaches everyone. Each answer is the number reached.
TEST(DevServerRest, SubscriptionsDecideWhoAPublishedNotificationReaches) {
  DevServer server;
  StartServer(server);
  const std::uint16_t port = server.Port();
  Client aliceP, bobP, bobQ;
  ASSERT_EQ(aliceP.Connect(server.BaseUrl(), Identity{"alice", "P"}), 0);
  ASSERT_EQ(bobP.Connect(server.BaseUrl(), Identity{"bob", "P"}), 0);
  ASSERT_EQ(bobQ.Connect(server.BaseUrl(), Identity{"bob", "Q"}), 0);

  // Under the on-premise prefix as well as at the root.
  HttpReply r = Http(port, "POST", "/Omninotification/api/notify",
                     NotifyDocument("P", "T", "subscribe", {"alice", "bob", "carol"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parsed(r), Json::parse(R"({"status":"ok","subscribed":3})"));
  r = Http(port, "POST", "/api/notify", NotifyDocument("P", "T", "unsubscribe", {"alice"}));
  EXPECT_EQ(Parsed(r), Json::parse(R"({"status":"ok","subscribed":2})"));

  struct Case {
    const char* body;
    int delivered;
  };
  const Case cases[] = {
      {R"({"key":"k","payload":"1","token":"T"})", 1},  // bob of P; alice went, Q has none
      {R"({"key":"k","payload":"2","token":"other"})", 0},
      {R"({"key":"k","payload":"3","users":["bob"]})", 2},
      {R"({"key":"k","payload":"4","users":[]})", 0},
      {R"({"key":"k","payload":"5"})", 3},
      {R"({"key":"k","payload":"6","platformID":"Q"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    r = Http(port, "POST", "/api/publish", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Parsed(r), (Json{{"delivered", c.delivered}, {"reached", c.delivered}}));
  }
  // A last one to everyone: once it is in, so is everything before it.
  ASSERT_EQ(Publish(server, "k", "!"), 3U);
  const auto payloads = [](Client& c, std::size_t count) {
    EXPECT_TRUE(c.Received().WaitForCount(count));
    std::string all;
    for (const Notification& n : c.Received().All()) all += n.payload;
    return all;
  };
  EXPECT_EQ(payloads(aliceP, 2), "5!");
  EXPECT_EQ(payloads(bobP, 4), "135!");
  EXPECT_EQ(payloads(bobQ, 4), "356!");

  // State answers GET and POST alike (a body is ignored).
  const Json subscriptions =
      Json::parse(R"([{"platformID":"P","token":"T","users":["bob","carol"]}])");
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    r = Http(port, method, "/Omninotification/api/state",
             method == std::string("POST") ? "{\"ignored\":1}" : "");
    EXPECT_EQ(r.status, 200);
    const Json state = Parsed(r);
    ASSERT_TRUE(state.is_object()) << r.body;
    EXPECT_EQ(state["subscriptions"], subscriptions);
    EXPECT_EQ(state["clients"].size(), 3U);
    EXPECT_EQ(state["hellosAccepted"], 3);
  }
}

// Bad requests get a 4xx with a JSON error; none changes anything or stops the server.
TEST(DevServerRest, BadRequestsGetAClearErrorAndTheServerKeepsServing) {
  DevServer server;
  StartServer(server);
  const std::uint16_t port = server.Port();
  const std::string good = NotifyDocument("P", "T", "subscribe", {"alice"});
  Json twoItems = Json::parse(good);
  twoItems["items"].push_back(twoItems["items"][0]);
  twoItems["items"][1]["data"]["action"] = "maybe";  // the first item is not applied either

  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/notify", "{\"items\":", 400},
      {"POST", "/api/notify", "[]", 400},
      {"POST", "/api/notify", R"({"items":[]})", 400},
      {"POST", "/api/notify", R"({"items":{}})", 400},
      {"POST", "/api/notify", R"({"items":["SUBSCRIPTION"]})", 400},
      {"POST", "/api/notify",
       R"({"items":[{"type":"OTHER","platformID":"P","data":{"TokenID":"T","action":"subscribe","UserList":[]}}]})",
       400},
      {"POST", "/api/notify",
       R"({"items":[{"type":"SUBSCRIPTION","platformID":7,"data":{"TokenID":"T","action":"subscribe","UserList":[]}}]})",
       400},
      {"POST", "/api/notify",
       R"({"items":[{"type":"SUBSCRIPTION","platformID":"P","data":{"action":"subscribe","UserList":[]}}]})",
       400},
      {"POST", "/api/notify",
       R"({"items":[{"type":"SUBSCRIPTION","platformID":"P","data":{"TokenID":"T","action":"subscribe","UserList":"alice"}}]})",
       400},
      {"POST", "/api/notify",
       R"({"items":[{"type":"SUBSCRIPTION","platformID":"P","data":{"TokenID":"T","action":"subscribe","UserList":["a",1]}}]})",
       400},
      {"POST", "/api/notify", twoItems.dump(), 400},
      {"GET", "/api/notify", "", 405},
      {"POST", "/api/publish", "", 400},
      {"POST", "/api/publish", R"(["key","payload"])", 400},
      {"POST", "/api/publish", R"({"key":"k"})", 400},
      {"POST", "/api/publish", R"({"key":1,"payload":"p"})", 400},
      {"POST", "/api/publish", R"({"key":"k","payload":"p","token":5})", 400},
      {"POST", "/api/publish", R"({"key":"k","payload":"p","users":"alice"})", 400},
      {"POST", "/api/publish", R"({"key":"k","payload":"p","users":["alice",2]})", 400},
      {"POST", "/api/publish", R"({"key":"k","payload":"p","token":"T","users":["a"]})", 400},
      {"GET", "/api/publish", "", 405},
      {"PUT", "/api/state", "", 405},
      {"GET", "/api/nothing-here", "", 404},
      {"GET", "/index.html", "", 404},
      {"GET", "/api/socket", "", 426},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const HttpReply r = Http(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    const Json error = Parsed(r);
    EXPECT_TRUE(error.is_object() && error.contains("error") && error["error"].is_string())
        << r.body;
  }

  // Not HTTP at all, and a body over the limit (refused on its announced length).
  HttpReply r = HttpExchange(port, "this is not http\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  r = HttpExchange(port,
                   "POST /api/publish HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(Parsed(r).contains("error")) << r.body;

  // Nothing was applied, and the server still serves.
  r = Http(port, "GET", "/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parsed(r)["subscriptions"], Json::array());
  r = Http(port, "POST", "/api/notify", good);
  EXPECT_EQ(r.status, 200);
  Client client;
  EXPECT_EQ(client.Connect(server.BaseUrl()), 0);
}

// --- The server as a program ---------------------------------------------------------------

// Prints its base URL as its first line, serves, and on SIGTERM or SIGINT closes its
// connections and exits with status 0.
TEST(DevServerProgram, PrintsItsUrlServesAndStopsOnASignal) {
  zor_test::ScopedEnvironment env(kQuickReconnect);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    zor_test::ChildProcess server({ZOR_DEVSERVER_PROGRAM, "--port", "0"}, {});
    ASSERT_TRUE(server.WaitForOut("\n", kWait));
    const std::string url = server.Out().substr(0, server.Out().find('\n'));
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0U) << url;
    {
      Client client;
      EXPECT_EQ(client.Connect(url), 0);
      EXPECT_EQ(
          HttpExchange(static_cast<std::uint16_t>(std::atoi(url.c_str() + 17)),
                       "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
              .status,
          200);
      server.Signal(signal);
      EXPECT_TRUE(WaitUntil([&] { return !client.Connected(); }));
    }
    EXPECT_EQ(server.WaitForExit(kWait), std::optional<int>(0));
  }
}

}  // namespace
