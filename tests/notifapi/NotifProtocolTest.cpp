// The parts of the protocol that the transports rely on: the heartbeat interval a ready frame
// announces, the session it names and the numbers of notifications (read by the parser and by
// the reading thread's skim, which must agree) and the hello.
#include "NotifProtocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using qem::notif::BuildHello;
using qem::notif::MakeHelloIdentity;
using qem::notif::NotificationSeq;
using qem::notif::ParseServerFrame;
using qem::notif::ResumePoint;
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

TEST(NotifProtocolTest, ReadyNamesASessionAndSaysWhetherItResumed) {
  const std::string longest(128, '~');
  const struct {
    std::string frame;
    std::string session;
    bool resumed;
  } cases[] = {
      {R"({"type":"ready"})", "", false},
      {R"({"type":"ready","heartbeatMs":15000,"session":"0f3a","resumed":false})", "0f3a", false},
      {R"({"resumed":true,"session":"a b","type":"ready"})", "a b", true},
      {R"({"type":"ready","session":")" + longest + R"(","resumed":true})", longest, true},
      // Not a text of 1 to 128 printable ASCII characters: no session.
      {R"({"type":"ready","session":")" + longest + R"(~"})", "", false},
      {R"({"type":"ready","session":""})", "", false},
      {R"({"type":"ready","session":"tab	here"})", "", false},
      {R"({"type":"ready","session":"Zoë"})", "", false},
      {R"({"type":"ready","session":7})", "", false},
      {R"({"type":"ready","session":"s","session":null})", "", false},
      // Only true resumes; the last member given counts.
      {R"({"type":"ready","session":"s","resumed":"true"})", "s", false},
      {R"({"type":"ready","session":"s","resumed":1})", "s", false},
      {R"({"type":"ready","session":"s","resumed":true,"resumed":false})", "s", false},
      {R"({"type":"ready","session":"s","resumed":false,"resumed":true})", "s", true},
      // Only a ready names a session.
      {R"({"type":"error","message":"m","session":"s"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const ServerFrame frame = ParseServerFrame(c.frame);
    EXPECT_EQ(frame.session, c.session);
    EXPECT_EQ(frame.resumed, c.resumed);
  }
}

// A notification in the server's own form is read without the parser; whatever the text, the
// frame must come out as reading the parsed document gives it.
TEST(NotifProtocolTest, TheServersFormReadsAsItsDocument) {
  const auto fromDocument = [](const std::string& text) {
    ServerFrame expected;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || doc.value("type", nlohmann::json()) != "notification") return expected;
    const auto key = doc.find("key");
    const auto payload = doc.find("payload");
    if (key == doc.end() || payload == doc.end() || !key->is_string() || !payload->is_string()) {
      return expected;
    }
    expected.key = key->get<std::string>();
    expected.payload = payload->get<std::string>();
    if (expected.key.find('\0') != std::string::npos ||
        expected.payload.find('\0') != std::string::npos) {
      return ServerFrame{};
    }
    expected.kind = ServerFrame::Kind::kNotification;
    const auto seq = doc.find("seq");
    if (seq != doc.end() && seq->is_number_unsigned() && seq->get<std::uint64_t>() > 0 &&
        seq->get<std::uint64_t>() <= qem::notif::kMaxSeq) {
      expected.seq = seq->get<std::uint64_t>();
    }
    return expected;
  };
  const std::string head = R"({"type":"notification","key":")";
  const std::string frames[] = {
      head + R"(k","payload":"p","seq":1})",
      head + R"(k","payload":"p"})",
      head + R"(","payload":""})",
      head + R"(bench.latency","payload":"12 345 updated:3f2a9c01","seq":999999999999999})",
      head + R"(k","payload":"p","seq":1000000000000000})",
      head + R"(k","payload":"p","seq":9007199254740991})",
      head + R"(k","payload":"p","seq":9007199254740992})",
      head + R"(k","payload":"p","seq":0})",
      head + R"(k","payload":"p","seq":01})",
      head + R"(k","payload":"p","seq":-1})",
      head + R"(k","payload":"p","seq":1.5})",
      head + R"(k","payload":"p","seq":})",
      head + R"(k","payload":"p","seq":1} )",
      head + R"(k","payload":"p","seq":1}x)",
      head + R"(k","payload":"p","seq":1)",
      head + R"(k","payload":"p)",
      head + R"(k","payload":"p",)",
      head + R"(k","payload":"p","x":1})",
      head + R"(k","payload":"p","payload":"q"})",
      head + R"(k","payload":7})",
      head + R"(k" ,"payload":"p"})",
      // Texts that need decoding, or are no JSON text.
      head + R"(k","payload":"say \"hi\" \\ \u00e9\n"})",
      head + R"(k\u0000x","payload":"p"})",
      head + "k\",\"payload\":\"tab\there\"}",
      head + "k\",\"payload\":\"Zo\xC3\xAB \xE2\x9C\x93\"}",
      head + "k\",\"payload\":\"\xC3(\"}",
      head + "k\xED\xA0\x80\",\"payload\":\"p\"}",
      R"({"key":"k","type":"notification","payload":"p","seq":2})",
  };
  for (const std::string& text : frames) {
    SCOPED_TRACE(text);
    const ServerFrame expected = fromDocument(text);
    ServerFrame frame = ParseServerFrame(R"({"type":"error","message":"left over"})");
    ParseServerFrame(text, frame);
    EXPECT_EQ(frame.kind, expected.kind);
    EXPECT_EQ(frame.key, expected.key);
    EXPECT_EQ(frame.payload, expected.payload);
    EXPECT_EQ(frame.seq, expected.seq);
    EXPECT_EQ(frame.message, "");
  }
}

// The reading thread numbers frames with NotificationSeq, the delivery thread parses them: on
// JSON, both must read the same number, whatever surrounds it.
TEST(NotifProtocolTest, SkimAndParserReadTheSameSeq) {
  const struct {
    const char* frame;
    std::uint64_t seq;
  } cases[] = {
      {R"({"type":"notification","key":"k","payload":"p","seq":1})", 1},
      {R"({"seq":42,"payload":"p","key":"k","type":"notification"})", 42},
      {" {\"type\" : \"notification\" ,\n\"key\":\"k\",\t\"payload\":\"p\",\r\"seq\" : 7 } ", 7},
      {"\xEF\xBB\xBF{\"type\":\"notification\",\"key\":\"k\",\"payload\":\"p\",\"seq\":5}", 5},
      {R"({"type":"notification","key":"k","payload":"p","seq":9007199254740991})",
       9007199254740991},
      // Values that hide a "seq" of their own, skipped whole.
      {R"({"type":"notification","key":"k","payload":"{\"seq\":5} \\\"","seq":3})", 3},
      {R"({"type":"notification","key":"k","payload":"p","x":{"seq":5,"a":["}",{"seq":6}]},"seq":4})",
       4},
      {R"({"type":"notification","key":"k","payload":"p","x":[1,"]",true,null],"seq":8})", 8},
      {R"({"type":"notification","key":"k","payload":"p","seq":2,"seq":5})", 5},
      // Escaped names and types: the parser decodes them.
      {R"({"type":"notification","key":"k","payload":"p","seq":6})", 6},
      // No number.
      {R"({"type":"notification","key":"k","payload":"p"})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":0})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":-3})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":3.0})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":3e2})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":9007199254740992})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":123456789012345678901})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":"3"})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":[3]})", 0},
      {R"({"type":"notification","key":"k","payload":"p","seq":3,"seq":null})", 0},
      {R"({"type":"notification","key":"k","payload":"p","x":{"seq":3}})", 0},
      // Only a notification is numbered.
      {R"({"type":"heartbeat","seq":3})", 0},
      {R"({"type":"ready","seq":3})", 0},
      {R"({"type":"other","type":"notification","key":"k","payload":"p","seq":3})", 3},
      {R"([{"type":"notification","key":"k","payload":"p","seq":3}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(ParseServerFrame(c.frame).seq, c.seq);
    EXPECT_EQ(NotificationSeq(c.frame), c.seq);
  }
  // The one difference: a frame in the server's form whose later "type" member makes it no
  // notification. The parser ignores it; its number counts as taken, which loses nothing.
  const char* const retyped = R"({"type":"notification","type":"other","seq":3})";
  EXPECT_EQ(ParseServerFrame(retyped).kind, ServerFrame::Kind::kIgnored);
  EXPECT_EQ(NotificationSeq(retyped), 3U);
  // What is not JSON at all, or is cut short, is numbered by neither.
  for (const char* broken :
       {"", "{", R"({"type":"notification","seq":3)", R"({"type":"notification","seq":3}x)",
        R"({"type":"notif)", R"({"type":"notification","key":"k"})", "seq:3"}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(ParseServerFrame(broken).seq, 0U);
    EXPECT_EQ(NotificationSeq(broken), 0U);
  }
}

TEST(NotifProtocolTest, HelloAsksToResumeOnlyWhenGivenASession) {
  const auto identity = MakeHelloIdentity("alice", nullptr, "https://cas", "en");
  EXPECT_EQ(
      BuildHello(identity),
      R"({"type":"hello","user":"alice","platformID":null,"casURL":"https://cas","lang":"en"})");
  const ResumePoint point{"0f3a", 17, ""};
  EXPECT_EQ(
      BuildHello(identity, &point),
      R"({"type":"hello","user":"alice","platformID":null,"casURL":"https://cas","lang":"en",)"
      R"("resume":{"session":"0f3a","seq":17}})");
  const ResumePoint owned{"0f3a", 17, "9c2e"};
  EXPECT_EQ(
      BuildHello(identity, &owned),
      R"({"type":"hello","user":"alice","platformID":null,"casURL":"https://cas","lang":"en",)"
      R"("resume":{"session":"0f3a","seq":17,"secret":"9c2e"}})");
}

// The secret a ready gives with its session: the same rule as the session's name, and only
// with a session.
TEST(NotifProtocolTest, ReadyMayGiveTheSessionsSecret) {
  const std::string longest(128, '~');
  const struct {
    std::string frame;
    std::string secret;
  } cases[] = {
      {R"({"type":"ready","session":"s","resumed":false,"secret":"9c2e"})", "9c2e"},
      {R"({"secret":"a b","type":"ready","session":"s"})", "a b"},
      {R"({"type":"ready","session":"s","secret":")" + longest + R"("})", longest},
      {R"({"type":"ready","session":"s"})", ""},
      {R"({"type":"ready","session":"s","secret":")" + longest + R"(~"})", ""},
      {R"({"type":"ready","session":"s","secret":""})", ""},
      {R"({"type":"ready","session":"s","secret":"Zoë"})", ""},
      {R"({"type":"ready","session":"s","secret":42})", ""},
      {R"({"type":"ready","session":"s","secret":"k","secret":null})", ""},
      {R"({"type":"ready","secret":"k"})", ""},
      {R"({"type":"error","message":"m","session":"s","secret":"k"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(ParseServerFrame(c.frame).secret, c.secret);
  }
}

}  // namespace
