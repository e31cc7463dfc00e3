// omninotify listen, subscribe and unsubscribe driven as a user drives them: the built program
// in a process of its own, pointed at a local server through its environment.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DevServer.h"
#include "ToolsTestSupport.h"
#include "http/ZORHttpClient.h"
#include "http_test_server.h"

namespace zor_test {
namespace {

using Json = nlohmann::json;
using zor::devserver::DevServer;
using zor::devserver::PublishRequest;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

PublishRequest Notification(const std::string& key, const std::string& payload) {
  PublishRequest request;
  request.key = key;
  request.payload = payload;
  return request;
}

class OmninotifyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(_Server.Start(zor::devserver::ServerOptions(), &error)) << error;
  }

  ChildProcess::EnvChanges ServerEnv(const std::string& user = "tester") const {
    return Env({{"LumoraUrl", _Server.BaseUrl()}, {"ZOR_USER_ID", user}});
  }

  Json Subscriptions() const { return Json::parse(_Server.StateJson())["subscriptions"]; }

  DevServer _Server;
};

TEST_F(OmninotifyCommands, ListenPrintsTheKeysNotificationsUntilSigint) {
  ChildProcess listen(Omninotify({"listen", "build.done", "build.failed", "build.done"}),
                      ServerEnv());
  // Printed once every callback is registered: from then on nothing published is missed.
  ASSERT_TRUE(listen.WaitForErr("listening for build.done, build.failed", kDeadline))
      << listen.Err();

  EXPECT_EQ(_Server.Publish(Notification("build.done", "line one\nline two")), 1u);
  EXPECT_EQ(_Server.Publish(Notification("other.key", "not for us")), 1u);
  EXPECT_EQ(_Server.Publish(Notification("build.failed", "{\"id\":7}")), 1u);
  ASSERT_TRUE(listen.WaitForOut("{\"id\":7}\n", kDeadline)) << listen.Out();

  const std::vector<std::string> lines = Lines(listen.Out());
  ASSERT_EQ(lines.size(), 2u) << listen.Out();
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  )");
  EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
  EXPECT_EQ(lines[0].substr(26), "build.done  line one\\nline two");
  EXPECT_EQ(lines[1].substr(26), "build.failed  {\"id\":7}");

  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  listen.Signal(SIGINT);
  EXPECT_EQ(listen.WaitForExit(kDeadline), 0) << listen.Err();
  // The callbacks went, and with the last one the connection.
  EXPECT_TRUE(_Server.WaitForClients(0, kDeadline));
}

TEST_F(OmninotifyCommands, ListenJsonGivesOneExactObjectPerLineAndStopsOnSigterm) {
  ChildProcess listen(Omninotify({"listen", "--json", "k"}), ServerEnv());
  ASSERT_TRUE(listen.WaitForErr("listening", kDeadline)) << listen.Err();
  const std::string payload = "say \"hi\"\\\n\t\xC3\xA9t\xC3\xA9";
  _Server.Publish(Notification("k", payload));
  _Server.Publish(Notification("k", ""));
  ASSERT_TRUE(listen.WaitForOut("\"payload\":\"\"}\n", kDeadline)) << listen.Out();

  const std::vector<std::string> lines = Lines(listen.Out());
  ASSERT_EQ(lines.size(), 2u) << listen.Out();
  const Json first = Json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(first.is_object()) << lines[0];
  EXPECT_EQ(first["key"], "k");
  EXPECT_EQ(first["payload"], payload);
  EXPECT_TRUE(first["time"].is_string());
  EXPECT_EQ(Json::parse(lines[1])["payload"], "");

  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  listen.Signal(SIGTERM);
  EXPECT_EQ(listen.WaitForExit(kDeadline), 0) << listen.Err();
  EXPECT_TRUE(_Server.WaitForClients(0, kDeadline));
}

// A server that goes away and comes back on the same port: the listener says when the
// connection was lost, when it is up again and, since the new server cannot resume the session,
// that notifications may have been missed; then it goes on receiving. --quiet says none of it,
// and leaves the library's own log, asked for with QEM_NOTIF_LOG, as it is.
TEST_F(OmninotifyCommands, ListenSaysWhatTheConnectionDoes) {
  const ChildProcess::EnvChanges env = [&] {
    ChildProcess::EnvChanges e = ServerEnv();
    e["QEM_NOTIF_RECONNECT_MIN_MS"] = "50";
    e["QEM_NOTIF_RECONNECT_MAX_MS"] = "200";
    return e;
  }();
  ChildProcess listen(Omninotify({"listen", "k"}), env);
  ChildProcess::EnvChanges logged = env;
  logged["QEM_NOTIF_LOG"] = "info";
  ChildProcess quiet(Omninotify({"listen", "--quiet", "k"}), logged);
  ASSERT_TRUE(listen.WaitForErr("listening for k", kDeadline)) << listen.Err();
  ASSERT_TRUE(_Server.WaitForClients(2, kDeadline));
  // The quiet one announces nothing: it is registered once a notification reaches it. Until
  // then the server may count it before its first connect is complete, and a server gone then
  // is a failed start, not a lost connection.
  const auto registered = std::chrono::steady_clock::now() + kDeadline;
  while (_Server.Publish(Notification("k", "first")) > 0 &&
         !quiet.WaitForOut("  k  first\n", std::chrono::milliseconds(200)) &&
         std::chrono::steady_clock::now() < registered) {
  }
  ASSERT_NE(quiet.Out().find("  k  first\n"), std::string::npos) << quiet.Err();

  const std::uint16_t port = _Server.Port();
  _Server.Stop();
  ASSERT_TRUE(listen.WaitForErr("; reconnecting\n", kDeadline)) << listen.Err();
  zor::devserver::ServerOptions again;
  again.port = port;
  std::string error;
  // A reconnection attempt may hold the port for a moment.
  const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
  while (!_Server.Start(again, &error) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(_Server.IsRunning()) << error;
  ASSERT_TRUE(listen.WaitForErr("may have been missed", kDeadline)) << listen.Err();
  ASSERT_TRUE(quiet.WaitForErr("] info: reconnected\n", kDeadline)) << quiet.Err();
  ASSERT_TRUE(_Server.WaitForClients(2, kDeadline)) << _Server.StateJson();
  EXPECT_EQ(_Server.Publish(Notification("k", "after")), 2u);
  ASSERT_TRUE(listen.WaitForOut("  k  after\n", kDeadline)) << listen.Out();
  ASSERT_TRUE(quiet.WaitForOut("  k  after\n", kDeadline)) << quiet.Out();

  const std::vector<std::string> lines = Lines(listen.Err());
  ASSERT_EQ(lines.size(), 4u) << listen.Err();
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex("omninotify: listen: connection to " + server +
                                            " lost at " + time + " \\(.+\\); reconnecting")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("omninotify: listen: connected again to " +
                                                    server + " at " + time + ", after [0-9.]+ s")))
      << lines[2];
  EXPECT_EQ(lines[3],
            "omninotify: listen: notifications may have been missed: the server did not resume "
            "the session");
  EXPECT_EQ(quiet.Err().find("omninotify: listen:"), std::string::npos) << quiet.Err();
  EXPECT_NE(quiet.Err().find("[QEMOmniNotifApi] info: connection lost: "), std::string::npos)
      << quiet.Err();

  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  listen.Signal(SIGINT);
  quiet.Signal(SIGINT);
  EXPECT_EQ(listen.WaitForExit(kDeadline), 0) << listen.Err();
  EXPECT_EQ(quiet.WaitForExit(kDeadline), 0) << quiet.Err();
}

// --count N: N notifications written, then the callbacks removed and exit 0, as a script wants.
TEST_F(OmninotifyCommands, ListenCountEndsAfterThatManyNotifications) {
  ChildProcess listen(Omninotify({"listen", "--count", "2", "k"}), ServerEnv());
  ASSERT_TRUE(listen.WaitForErr("listening", kDeadline)) << listen.Err();
  for (const char* payload : {"one", "two", "three"}) _Server.Publish(Notification("k", payload));
  EXPECT_EQ(listen.WaitForExit(kDeadline), 0) << listen.Err();
  const std::vector<std::string> lines = Lines(listen.Out());
  ASSERT_EQ(lines.size(), 2u) << listen.Out();
  EXPECT_EQ(lines[1].substr(26), "k  two");
  EXPECT_TRUE(_Server.WaitForClients(0, kDeadline));
}

// The largest count in the lines "... N notifications dropped <how>" of `err`, or 0.
std::uint64_t DroppedCount(const std::string& err, const std::string& how) {
  const std::regex line("(\\d+) notifications? dropped " + how);
  std::uint64_t most = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    most = std::max<std::uint64_t>(most, std::stoull((*it)[1].str()));
  }
  return most;
}

// A listener whose standard output nobody reads holds a bounded number of notifications, drops
// and reports the rest as it goes, and a signal ends it at once with its callbacks removed,
// whatever is still queued.
TEST_F(OmninotifyCommands, ListenWithAStalledOutputDropsTheRestAndStopsAtOnce) {
  ChildProcess listen(Omninotify({"listen", "flood"}), ServerEnv(), ChildProcess::Output::Unread);
  ASSERT_TRUE(listen.WaitForErr("listening", kDeadline)) << listen.Err();

  // 4000 notifications of 200 bytes, in batches, so that the server's queue for the client
  // stays short.
  const std::string payload(200, 'x');
  constexpr std::uint64_t kPublished = 4000;
  for (std::uint64_t sent = 0; sent < kPublished; ++sent) {
    ASSERT_EQ(_Server.Publish(Notification("flood", payload)), 1u);
    if (sent % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // What the command may keep (its queue of 1024, the pipe's 64 KiB, the output's buffer, the
  // line being written) is well under half of it: the rest must be dropped, and said so while
  // it happens.
  ASSERT_TRUE(listen.WaitUntil(
      [&] { return DroppedCount(listen.Err(), "so far") >= kPublished / 2; }, kDeadline))
      << listen.Err();

  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  listen.Signal(SIGINT);
  EXPECT_EQ(listen.WaitForExit(kPromptly), 0) << listen.Err();
  EXPECT_GE(DroppedCount(listen.Err(), "in all"), DroppedCount(listen.Err(), "so far"))
      << listen.Err();
  EXPECT_TRUE(_Server.WaitForClients(0, kDeadline));
}

// The first registration connects, which may take the whole connect timeout when the server
// accepts and never answers; a signal meanwhile ends the command at once.
TEST(OmninotifyListen, SigtermDuringTheFirstConnectEndsItAtOnce) {
  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  HttpTestServer silent([](const HttpRequestRecord&) { return HttpScriptedReply::Never(); });
  ChildProcess listen(
      Omninotify({"listen", "k"}),
      Env({{"LumoraUrl", silent.Url("")}, {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "60000"}}));
  ASSERT_TRUE(silent.WaitForRequests(1, kDeadline));

  listen.Signal(SIGTERM);
  EXPECT_EQ(listen.WaitForExit(kPromptly), 0) << listen.Err();
  EXPECT_EQ(listen.Err(), "");
}

// Control characters that reach a terminal as they are: any C0 control but the line's end, DEL,
// and the C1 controls in UTF-8.
bool HasRawControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// A title change, a screen clear, an 8-bit CSI and DEL in a payload: escaped in the text form,
// escaped by JSON in --json and the same text once parsed.
TEST_F(OmninotifyCommands, ListenEscapesControlCharactersInBothForms) {
  ChildProcess text(Omninotify({"listen", "k"}), ServerEnv());
  ChildProcess json(Omninotify({"listen", "--json", "k"}), ServerEnv());
  ASSERT_TRUE(text.WaitForErr("listening", kDeadline)) << text.Err();
  ASSERT_TRUE(json.WaitForErr("listening", kDeadline)) << json.Err();
  const std::string payload =
      "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "31m\x7f\r\xc3\xa9";
  ASSERT_EQ(_Server.Publish(Notification("k", payload)), 2u);
  ASSERT_TRUE(text.WaitForOut("\n", kDeadline)) << text.Out();
  ASSERT_TRUE(json.WaitForOut("\n", kDeadline)) << json.Out();

  EXPECT_EQ(text.Out().substr(26), "k  \\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\x7f\\r\xc3\xa9\n");
  EXPECT_FALSE(HasRawControl(json.Out())) << json.Out();
  EXPECT_EQ(Json::parse(json.Out())["payload"], payload);
  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  text.Signal(SIGINT);
  json.Signal(SIGINT);
  EXPECT_EQ(text.WaitForExit(kDeadline), 0);
  EXPECT_EQ(json.WaitForExit(kDeadline), 0);
}

// URLs from the environment and arguments from the command line, in every kind of line.
TEST(OmninotifyOutput, TextFromOutsideIsEscapedInEveryLine) {
  ClosedPort closed;
  const std::string hostile = "\x1b]0;owned\x07\xc2\x9b\x7f\xff";
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/" + hostile;
  // Windows hands environment and command line over as UTF-16: there the byte that is not
  // UTF-8 arrives as U+FFFD, which is printable.
  const std::string shown =
      std::string("\\x1b]0;owned\\x07\\u009b\\x7f") + (kWideSystem ? "\xef\xbf\xbd" : "\\xff");
  const std::vector<std::pair<std::vector<std::string>, ChildProcess::EnvChanges>> runs = {
      {{"config"}, {{"LumoraUrl", url}}},
      {{"config", "--json"}, {{"LumoraUrl", url}}},
      {{"subscribe", "t" + hostile, "user" + hostile}, {{"LumoraUrl", url}}},
      {{"listen", "k"}, {{"LumoraUrl", url}}},
      {{"config", "-Url", url, "extra" + hostile}, {}},
      {{"sub" + hostile}, {}},
  };
  for (const auto& [args, env] : runs) {
    const bool json = args.size() > 1 && args[1] == "--json";
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult run = RunToEnd(Omninotify(args), Env(env), kDeadline);
    ASSERT_TRUE(run.exitCode.has_value());
    EXPECT_FALSE(HasRawControl(run.out)) << run.out;
    EXPECT_FALSE(HasRawControl(run.err)) << run.err;
    const std::string expected = json ? "\\u001b]0;owned\\u0007\\u009b\\u007f" : shown;
    EXPECT_NE((run.out + run.err).find(expected), std::string::npos) << run.out << run.err;
  }
}

// The module refuses a URL with credentials before sending anything; the tool says so, never
// shows the password, and sends nothing there of its own.
TEST(OmninotifyCredentials, APasswordInAUrlIsNeverShownNorProbedWith) {
  HttpTestServer server([](const HttpRequestRecord& request) {
    return request.body.empty() ? HttpScriptedReply::Status(404)
                                : HttpScriptedReply::Status(200, R"({"status":"ok"})");
  });
  const std::string url = "http://alice:s3cr%40t@127.0.0.1:" + std::to_string(server.Port());
  const ChildProcess::EnvChanges env = {{"LumoraUrl", url},
                                        {"TKIVRAER_CAS_URL", "https://bob:s3cr%40t@cas.example/"},
                                        {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "500"}};
  const std::vector<std::vector<std::string>> runs = {
      {"config"}, {"config", "--json"}, {"subscribe", "t"}, {"listen", "k"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult run = RunToEnd(Omninotify(args), Env(env), kDeadline);
    ASSERT_TRUE(run.exitCode.has_value());
    const std::string shown = run.out + run.err;
    EXPECT_EQ(shown.find("s3cr"), std::string::npos) << shown;
    EXPECT_NE(shown.find("http://alice:***@127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("has user information"), std::string::npos) << shown;
    EXPECT_EQ(run.exitCode, 3) << shown;
    if (args[0] == "config") {
      EXPECT_NE(shown.find("https://bob:***@cas.example/"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(OmninotifyCommands, SubscribeAndUnsubscribeAreAppliedByTheServer) {
  const RunResult subscribe =
      RunToEnd(Omninotify({"subscribe", "token-A", "alice", "bob"}), ServerEnv(), kDeadline);
  ASSERT_EQ(subscribe.exitCode, 0) << subscribe.err;
  // The module's own trace line with the server's answer, then the tool's summary.
  EXPECT_EQ(
      Lines(subscribe.out),
      (std::vector<std::string>{
          "=============> QMDriveSyncCoreOmniNotifMessenger : Send message "
          "({\"status\":\"ok\",\"subscribed\":2})",
          "subscribed alice, bob to token \"token-A\" at " + _Server.BaseUrl() + "/api/notify"}));
  EXPECT_EQ(subscribe.err, "");
  EXPECT_EQ(Subscriptions(), Json::parse(R"([{"platformID":"OnPremise","token":"token-A",
                                              "users":["alice","bob"]}])"));

  const RunResult unsubscribe =
      RunToEnd(Omninotify({"unsubscribe", "token-A", "alice"}), ServerEnv(), kDeadline);
  ASSERT_EQ(unsubscribe.exitCode, 0) << unsubscribe.err;
  EXPECT_EQ(Subscriptions(), Json::parse(R"([{"platformID":"OnPremise","token":"token-A",
                                              "users":["bob"]}])"));
}

TEST_F(OmninotifyCommands, WithoutUsersTheCurrentUserIsSubscribed) {
  const RunResult run =
      RunToEnd(Omninotify({"subscribe", "token-B"}), ServerEnv("dave"), kDeadline);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("subscribed the current user (dave) to token \"token-B\""),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Subscriptions(), Json::parse(R"([{"platformID":"OnPremise","token":"token-B",
                                              "users":["dave"]}])"));

  ASSERT_EQ(RunToEnd(Omninotify({"unsubscribe", "token-B"}), ServerEnv("dave"), kDeadline).exitCode,
            0);
  EXPECT_EQ(Subscriptions(), Json::array());
}

// The platform's arguments go to the module, wherever they stand.
TEST_F(OmninotifyCommands, ThePlatformArgumentNamesTheServer) {
  const RunResult run =
      RunToEnd(Omninotify({"subscribe", "-LumoraUrl", _Server.BaseUrl(), "token-C"}),
               Env({{"ZOR_USER_ID", "erin"}}), kDeadline);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Subscriptions(), Json::parse(R"([{"platformID":"OnPremise","token":"token-C",
                                              "users":["erin"]}])"));
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  ChildProcess::EnvChanges env;
  int exitCode;
  std::string message;  // a part of the one line on standard error
};

TEST(OmninotifyFailures, NameTheirLikelyCause) {
  ClosedPort closed;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed.Port());
  HttpTestServer refusing([](const HttpRequestRecord&) {
    return HttpScriptedReply::Status(503, "{\"error\":\"busy\"}");
  });
  const std::string refuser = refusing.Url("");
  HttpTestServer silent([](const HttpRequestRecord&) { return HttpScriptedReply::Never(); });

  HttpTestServer closing([](const HttpRequestRecord&) { return HttpScriptedReply::Close(); });
  // A failed connect is explained by a probe of its own, short whatever the request timeout.
  const ChildProcess::EnvChanges silentEnv = {{"LumoraUrl", silent.Url("")},
                                              {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "500"},
                                              {"ZOR_HTTP_TIMEOUT_MS", "60000"}};

  const std::vector<FailureCase> cases = {
      {"subscribe, no URL", {"subscribe", "t"}, {}, 3, "no notification server URL resolves"},
      {"unsubscribe, no URL", {"unsubscribe", "t"}, {}, 3, "set LumoraUrl, or pass -LumoraUrl"},
      {"listen, no URL", {"listen", "k"}, {}, 3, "no notification server URL resolves"},
      {"subscribe, cloud without host",
       {"subscribe", "t"},
       {{"Cloud", "1"}},
       3,
       "ZORRTCServer gives no host"},
      {"subscribe, nothing listening",
       {"subscribe", "t"},
       {{"LumoraUrl", nobody}},
       1,
       "no answer from " + nobody + "/api/notify: nothing accepts connections there"},
      {"listen, nothing listening",
       {"listen", "k"},
       {{"LumoraUrl", nobody}},
       1,
       "could not connect to the notification server at " + nobody +
           ": nothing accepts connections there"},
      {"subscribe, refused",
       {"subscribe", "t"},
       {{"LumoraUrl", refuser}},
       1,
       "answers (HTTP 503) but refused the request"},
      {"subscribe, accepted and never answered",
       {"subscribe", "t"},
       {{"LumoraUrl", silent.Url("")}, {"ZOR_HTTP_TIMEOUT_MS", "300"}},
       1,
       "within 0.3 s (ZOR_HTTP_TIMEOUT_MS)"},
      {"listen, accepted and never answered",
       {"listen", "k"},
       silentEnv,
       1,
       "no answer from the notification server at " + silent.Url("") +
           " within 0.5 s (QEM_NOTIF_CONNECT_TIMEOUT_MS)"},
      // --timeout bounds each wait, whatever the environment sets, and is named as the bound.
      {"subscribe, --timeout",
       {"subscribe", "t", "--timeout", "0.3"},
       {{"LumoraUrl", silent.Url("")}, {"ZOR_HTTP_TIMEOUT_MS", "60000"}},
       1,
       "no answer from " + silent.Url("") + "/api/notify within 0.3 s (--timeout)"},
      {"unsubscribe, --timeout",
       {"unsubscribe", "t", "--timeout", "0.3"},
       {{"LumoraUrl", silent.Url("")}, {"ZOR_HTTP_TIMEOUT_MS", "60000"}},
       1,
       "within 0.3 s (--timeout)"},
      {"publish, --timeout",
       {"publish", "k", "p", "--timeout", "0.3"},
       {{"LumoraUrl", silent.Url("")}, {"ZOR_HTTP_TIMEOUT_MS", "60000"}},
       1,
       "no answer from " + silent.Url("") + "/api/publish within 0.3 s (--timeout)"},
      {"listen, --timeout",
       {"listen", "k", "--timeout", "0.5"},
       {{"LumoraUrl", silent.Url("")}, {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "60000"}},
       1,
       "within 0.5 s (--timeout)"},
      // Without a scheme some server may answer the probe: the URL itself is the cause.
      {"subscribe, no scheme",
       {"subscribe", "t"},
       {{"LumoraUrl", refuser.substr(refuser.find("://") + 3)}},
       3,
       "does not begin with http:// or https://"},
      {"listen, no scheme",
       {"listen", "k"},
       {{"LumoraUrl", refuser.substr(refuser.find("://") + 3)}},
       3,
       "does not begin with http:// or https://"},
      {"publish, no scheme",
       {"publish", "k", "p"},
       {{"LumoraUrl", refuser.substr(refuser.find("://") + 3)}},
       3,
       "does not begin with http:// or https://"},
      {"listen, a query the module refuses",
       {"listen", "k"},
       {{"LumoraUrl", refuser + "?x=1"}},
       3,
       "has a query"},
      {"listen, a trust file that is not there",
       {"listen", "k"},
       {{"LumoraUrl", "https://127.0.0.1:" + std::to_string(closed.Port())},
        {"SSL_CERT_FILE", "no-such-dir/ca.pem"}},
       1,
       "SSL_CERT_FILE names no-such-dir/ca.pem, which does not exist"},
      {"subscribe, a trust file that is not there",
       {"subscribe", "t"},
       {{"LumoraUrl", "https://127.0.0.1:" + std::to_string(closed.Port())},
        {"SSL_CERT_FILE", "no-such-dir/ca.pem"}},
       1,
       "SSL_CERT_FILE names no-such-dir/ca.pem, which does not exist"},
      {"publish, refused by the server",
       {"publish", "k", "p"},
       {{"LumoraUrl", refuser}},
       1,
       "refused the notification (HTTP 503: busy)"},
      {"subscribe, accepted and closed",
       {"subscribe", "t"},
       {{"LumoraUrl", closing.Url("")}},
       1,
       "something accepts connections there but closed them without an HTTP answer"},
      {"listen, accepted and closed",
       {"listen", "k"},
       {{"LumoraUrl", closing.Url("")}},
       1,
       "something accepts connections there but closed them without an HTTP answer"},
      {"listen, not a notification server",
       {"listen", "k"},
       {{"LumoraUrl", refuser}},
       1,
       "answers HTTP (503) but did not accept the notification connection"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunToEnd(Omninotify(c.args), Env(c.env), kDeadline);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("omninotify: " + c.args[0] + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // a part of the one line on standard error
};

// One line, "omninotify: " first, the mistake with a suggestion or the range, and where to read
// more.
TEST(OmninotifyUsage, AMistakeIsOneLineWithASuggestionOrTheRange) {
  const std::vector<UsageCase> cases = {
      {{"lisen", "k"}, "unknown command \"lisen\" (did you mean \"listen\"?)"},
      {{"publsh", "k", "p"}, "(did you mean \"publish\"?)"},
      {{"--verison"}, "unknown option \"--verison\" (did you mean \"--version\"?)"},
      {{"listen", "--jsn", "k"}, "listen: unknown option \"--jsn\" (did you mean \"--json\"?)"},
      {{"listen", "k", "--cout=3"}, "unknown option \"--cout\" (did you mean \"--count\"?)"},
      {{"publish", "k", "p", "--tokn", "t"}, "(did you mean \"--token\"?)"},
      {{"listen", "--count", "0", "k"},
       "--count: 0 is out of range: give a whole number from 1 to"},
      {{"listen", "--count", "two", "k"}, "two is not a whole number from 1 to"},
      {{"subscribe", "t", "--timeout", "0"}, "a number of seconds from 0.001 to 86400"},
      {{"listen", "k", "--timeout", "inf"}, "inf is not a number of seconds from 0.001 to 86400"},
      {{"demo", "--timeout", "4000"}, "a number of seconds from 0.001 to 3600"},
      {{"publish", "k"}, "publish: PAYLOAD is required"},
      {{"publish", "k", "p", "--token", "t", "--user", "u"}, "--user excludes --token"},
  };
  for (const UsageCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    const RunResult run = RunToEnd(Omninotify(c.args), Env(), kDeadline);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("omninotify: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Run with --help"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(OmninotifyUsage, BadCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {{},
                                                     {"listen"},
                                                     {"subscribe"},
                                                     {"frobnicate"},
                                                     {"--frobnicate", "listen", "k"},
                                                     {"config", "-x"},
                                                     {"config", "extra"},
                                                     {"demo", "--timeout", "0"},
                                                     {"demo", "--timeout", "-1"},
                                                     {"demo", "--timeout", "1e300"},
                                                     {"demo", "--timeout", "inf"},
                                                     {"demo", "--timeout", "nan"},
                                                     {"demo", "--timeout", "ten"}};
  for (const auto& args : bad) {
    const RunResult run = RunToEnd(Omninotify(args), Env(), kDeadline);
    std::string line;
    for (const std::string& arg : args) line += " " + arg;
    EXPECT_EQ(run.exitCode, 2) << line;
    EXPECT_NE(run.err.find("Run with --help"), std::string::npos) << line << ": " << run.err;
    EXPECT_EQ(run.out, "") << line;
  }
}

TEST(OmninotifyUsage, AnUnknownCommandIsNamedWithTheKnownOnes) {
  const RunResult run = RunToEnd(Omninotify({"lisen", "k"}), Env(), kDeadline);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("; the commands are listen, subscribe, unsubscribe, publish, demo and "
                         "config."),
            std::string::npos)
      << run.err;
}

// Each command's help ends with what its exit codes mean for it, and fits 100 columns.
TEST(OmninotifyUsage, HelpFitsAndListsEachCommandsOwnExitCodes) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"", "0  success"},
      {"listen", "0  stopped by a signal, --count notifications written"},
      {"subscribe", "0  the service applied the request"},
      {"unsubscribe", "0  the service applied the request"},
      {"publish", "0  the server took the notification"},
      {"demo", "0  the notification arrived"},
      {"config", "0  a usable server URL resolves"},
  };
  for (const auto& [command, success] : commands) {
    SCOPED_TRACE(command);
    const RunResult run =
        RunToEnd(Omninotify(command.empty() ? std::vector<std::string>{"--help"}
                                            : std::vector<std::string>{command, "--help"}),
                 Env(), kDeadline);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("Exit codes:\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(success), std::string::npos) << run.out;
    for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 100u) << line;
  }
  // What listen does on a lost connection, and how to see the library's own account of it.
  const RunResult listen = RunToEnd(Omninotify({"listen", "--help"}), Env(), kDeadline);
  EXPECT_NE(listen.out.find("When the connection is lost"), std::string::npos) << listen.out;
  EXPECT_NE(listen.out.find("QEM_NOTIF_LOG"), std::string::npos) << listen.out;
}

// One POST through the platform's HTTP client; the answer's body, or "" when it failed.
std::string Post(const std::string& url, const std::string& body) {
  ZORHttpClient client(nullptr, 1, 1);
  client.AddRequestHeaders("Content-Type: application/json\r\n", ZOR_HTTP_ADDREQ_FLAG_ADD);
  int status = 0;
  char* response = nullptr;
  int length = 0;
  const int result = client.Post(url.c_str(), 1, body.c_str(), body.size(), ZORHttpFormat_Json,
                                 &status, &response, &length);
  std::string text = (result == 0 && response != nullptr) ? std::string(response) : "";
  delete[] response;
  return text;
}

// The development server as its own program, omninotify listening to it, and a notification
// published over its REST route, as the README shows.
TEST(OmninotifyWithServerProgram, ListenReceivesWhatIsPublished) {
  ChildProcess server({kOmninotifyServer, "--port", "0"}, Env());
  ASSERT_TRUE(server.WaitForOut("\n", kDeadline)) << server.Err();
  std::string url = server.Out().substr(0, server.Out().find('\n'));
  // The server writes its lines in text mode: on Windows they end in "\r\n".
  if (!url.empty() && url.back() == '\r') url.pop_back();

  ChildProcess listen(Omninotify({"listen", "--json", "demo.key"}),
                      Env({{"LumoraUrl", url}, {"ZOR_USER_ID", "frank"}}));
  ASSERT_TRUE(listen.WaitForErr("listening", kDeadline)) << listen.Err();
  EXPECT_EQ(Post(url + "/api/publish", R"({"key":"demo.key","payload":"hello"})"),
            R"({"delivered":1,"reached":1})");
  ASSERT_TRUE(listen.WaitForOut("\n", kDeadline)) << listen.Out();
  EXPECT_EQ(Json::parse(Lines(listen.Out()).at(0))["payload"], "hello");

  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  listen.Signal(SIGINT);
  EXPECT_EQ(listen.WaitForExit(kDeadline), 0) << listen.Err();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(kDeadline), 0) << server.Err();
}

// The server URL of an omninotify-server started for a test.
std::string ServerUrl(ChildProcess& server) {
  EXPECT_TRUE(server.WaitForOut("\n", kDeadline)) << server.Err();
  std::string url = server.Out().substr(0, server.Out().find('\n'));
  if (!url.empty() && url.back() == '\r') url.pop_back();
  return url;
}

// omninotify publish against the server program: the payload arrives exactly as given (a JSON
// object stays text), to the clients the token or the users name, and the command says how many
// it reached.
TEST(OmninotifyPublish, ReachesTheListenersThroughTheServerProgram) {
  ChildProcess server({kOmninotifyServer, "--port", "0"}, Env());
  const std::string url = ServerUrl(server);
  const ChildProcess::EnvChanges env = Env({{"LumoraUrl", url}, {"ZOR_USER_ID", "grace"}});
  ChildProcess listen(Omninotify({"listen", "--json", "build.done"}), env);
  ASSERT_TRUE(listen.WaitForErr("listening", kDeadline)) << listen.Err();
  ASSERT_EQ(RunToEnd(Omninotify({"subscribe", "project-42"}), env, kDeadline).exitCode, 0);

  struct Case {
    std::vector<std::string> args;
    std::string out;
    const char* payload;  // what the listener gets, or null for no one
  };
  const std::vector<Case> cases = {
      {{"publish", "build.done", R"({"id":7})", "--token", "project-42"},
       "published \"build.done\" to token \"project-42\" at " + url + ": reached 1 client\n",
       R"({"id":7})"},
      {{"publish", "build.done", "to grace", "--user", "grace", "-u", "heidi"},
       "published \"build.done\" to grace, heidi at " + url + ": reached 1 client\n",
       "to grace"},
      {{"publish", "build.done", "nobody's", "--token", "other"},
       "published \"build.done\" to token \"other\" at " + url + ": reached 0 clients\n",
       nullptr},
      // Standard input is empty here.
      {{"publish", "build.done", "-"},
       "published \"build.done\" to every client at " + url + ": reached 1 client\n",
       ""},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const RunResult run = RunToEnd(Omninotify(c.args), env, kDeadline);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    if (c.payload == nullptr) continue;
    ++expected;
    ASSERT_TRUE(listen.WaitUntil([&] { return Lines(listen.Out()).size() == expected; }, kDeadline))
        << listen.Out();
    EXPECT_EQ(Json::parse(Lines(listen.Out()).back())["payload"], c.payload);
  }

  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  listen.Signal(SIGINT);
  EXPECT_EQ(listen.WaitForExit(kDeadline), 0) << listen.Err();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(kDeadline), 0) << server.Err();
}

// The server program's own command line: its version, a short usage error, a host name to listen
// under, and the -v log with the time in UTC at the start of every line.
TEST(OmninotifyServerProgram, CommandLineAndLog) {
  const RunResult version = RunToEnd({kOmninotifyServer, "--version"}, Env(), kDeadline);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(\d+\.\d+\.\d+\r?\n)"))) << version.out;

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--prot", "1"}, {"--port", "70000"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{kOmninotifyServer};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult usage = RunToEnd(argv, Env(), kDeadline);
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(Lines(usage.err).size(), 2u) << usage.err;
    EXPECT_EQ(usage.err.rfind("omninotify-server: ", 0), 0u) << usage.err;
    EXPECT_NE(usage.err.find("Run with --help"), std::string::npos) << usage.err;
  }

  ChildProcess server({kOmninotifyServer, "--host", "localhost", "--port", "0", "-v"}, Env());
  const std::string url = ServerUrl(server);
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const ChildProcess::EnvChanges env = Env({{"LumoraUrl", url}, {"ZOR_USER_ID", "ivan"}});
  ASSERT_EQ(RunToEnd(Omninotify({"subscribe", "t"}), env, kDeadline).exitCode, 0);
  ASSERT_TRUE(server.WaitForErr("subscribed ivan to token t", kDeadline)) << server.Err();
  for (const std::string& line : Lines(server.Err())) {
    EXPECT_TRUE(std::regex_search(
        line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[omninotify-server\] )")))
        << line;
  }
  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(kDeadline), 0) << server.Err();
}

// TLS needs OpenSSL, which a Windows build lacks: such a server says so in --help and refuses to
// start with a certificate, rather than serving plain HTTP where TLS was asked for.
TEST(OmninotifyServerProgram, ServesTlsOnlyWhereItIsBuiltWithIt) {
  const RunResult help = RunToEnd({kOmninotifyServer, "--help"}, Env(), kDeadline);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.find("not in this build") != std::string::npos, !DevServer::SupportsTls())
      << help.out;
  if (DevServer::SupportsTls()) return;
  // Any existing file passes the command line's check; the server refuses before reading it.
  const RunResult run =
      RunToEnd({kOmninotifyServer, "--cert", kOmninotify, "--key", kOmninotify}, Env(), kDeadline);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("this build serves no TLS"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zor_test
