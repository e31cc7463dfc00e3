// The development server against hostile or careless peers, started in-process on a free port:
// documents nested too deep, and the server still serving afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "DevServer.h"
#include "RawPeer.h"

namespace zor_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zor::devserver::DevServer;
using zor::devserver::ServerOptions;

// Long enough for a loaded two-core machine under a sanitizer; only a failing test waits it out.
constexpr auto kWait = 10s;
// The nesting the server accepts at most, as documented.
constexpr std::size_t kDepthLimit = 64;

void StartServer(DevServer& server, const ServerOptions& options = ServerOptions()) {
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
}

Json Parsed(const HttpReply& reply) {
  return Json::parse(reply.body, nullptr, false);
}

// A hello accepted: the server answers "ready".
void ExpectReady(std::uint16_t port) {
  RawWebSocket ws;
  ASSERT_EQ(ws.Open(port), 101);
  ASSERT_TRUE(ws.Send(R"({"type":"hello","user":"alice"})"));
  const auto answer = ws.Read(kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, R"({"type":"ready"})");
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

}  // namespace
}  // namespace zor_test
