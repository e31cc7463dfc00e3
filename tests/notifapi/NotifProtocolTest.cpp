// The parts of the protocol that the transports rely on: the heartbeat interval a ready frame
// announces, and the UTF-8 check that a stack handing over text unchecked (WinHTTP) needs.
#include "NotifProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qem::notif::IsUtf8;
using qem::notif::ParseServerFrame;
using qem::notif::ServerFrame;

TEST(NotifProtocolTest, ReadyMayAnnounceAHeartbeatInterval) {
  const struct {
    const char* frame;
    ServerFrame::Kind kind;
    std::uint64_t heartbeatMs;
  } cases[] = {
      {R"({"type":"ready"})", ServerFrame::Kind::kReady, 0},
      {R"({"type":"ready","heartbeatMs":20000})", ServerFrame::Kind::kReady, 20000},
      {R"({"heartbeatMs":250,"type":"ready"})", ServerFrame::Kind::kReady, 250},
      {R"({"type":"ready","heartbeatMs":86400000})", ServerFrame::Kind::kReady, 86400000},
      // Not a positive integer of at most a day: no announcement, still a ready.
      {R"({"type":"ready","heartbeatMs":86400001})", ServerFrame::Kind::kReady, 0},
      {R"({"type":"ready","heartbeatMs":0})", ServerFrame::Kind::kReady, 0},
      {R"({"type":"ready","heartbeatMs":-5})", ServerFrame::Kind::kReady, 0},
      {R"({"type":"ready","heartbeatMs":1.5})", ServerFrame::Kind::kReady, 0},
      {R"({"type":"ready","heartbeatMs":"20000"})", ServerFrame::Kind::kReady, 0},
      {R"({"type":"ready","heartbeatMs":[20000]})", ServerFrame::Kind::kReady, 0},
      {R"({"type":"ready","heartbeatMs":5,"heartbeatMs":7})", ServerFrame::Kind::kReady, 7},
      // Only a ready announces; the heartbeat itself is a frame like any unknown one.
      {R"({"type":"error","heartbeatMs":20000})", ServerFrame::Kind::kError, 0},
      {R"({"type":"heartbeat"})", ServerFrame::Kind::kIgnored, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const ServerFrame frame = ParseServerFrame(c.frame);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.heartbeatMs, c.heartbeatMs);
  }
}

TEST(NotifProtocolTest, Utf8CheckRefusesWhatWebSocketForbids) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Zo\xC3\xAB \xE6\x9D\xB1 \xF0\x9F\x94\x94 \xF4\x8F\xBF\xBF", true},  // up to U+10FFFF
      {std::string("nul \0 inside", 12), true},
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut short
      {"\xE6\x9D", false},
      {"\x80", false},  // a continuation byte alone
      {"ok \xC3\x28", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(IsUtf8(c.text), c.valid);
  }
}

}  // namespace
