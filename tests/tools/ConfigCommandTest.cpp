// `omninotify config` against the module's resolution rules, and against what the module itself
// sends when it runs with the same environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DevServer.h"
#include "ToolsTestSupport.h"

namespace zor_test {
namespace {

using Json = nlohmann::json;

// One run of config --json and the values it must print. The changes in env are laid over Env(),
// which unsets the module's settings, so a setting that a case leaves out is unset, which is not
// the same as set to an empty string.
struct ConfigCase {
  const char* name;
  ChildProcess::EnvChanges env;
  std::vector<std::string> args;  // after "config --json"
  const char* mode;
  // Empty where none resolves on premise; it is also the base of the expected requestURL.
  const char* serverURL;
  const char* platformID;
};

// Without a server URL everything is still shown, and the exit code says that none resolves.
Json Config(const ChildProcess::EnvChanges& env, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"config", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult run = RunToEnd(Omninotify(args), Env(env), kDeadline);
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
  // Indexing such a value does throw, so is_object() has to be asked before a member is read.
  Json config = Json::parse(run.out, nullptr, false);
  const bool none =
      config.is_object() && (config["serverURL"] == "" || config["serverURL"] == "https://:443");
  // ASSERT_ macros need a function that returns void, so a wrong exit code is only recorded here
  // and the JSON still goes back to the caller.
  EXPECT_EQ(run.exitCode, none ? 3 : 0) << run.err;
  EXPECT_EQ(run.err.empty(), !none) << run.err;
  return config;
}

TEST(OmninotifyConfig, FollowsTheModulesResolutionRules) {
  const std::vector<ConfigCase> cases = {
      {"nothing set", {}, {}, "OnPremise", "", "OnPremise"},
      {"environment URL kept as it is",
       {{"LumoraUrl", "http://h:8080/notify"}},
       {},
       "OnPremise",
       "http://h:8080/notify",
       "OnPremise"},
      {"first OmniSpace cuts",
       {{"LumoraUrl", "https://h/a/OmniSpace/b/OmniSpace"}},
       {},
       "OnPremise",
       "https://h/a/Omninotification",
       "OnPremise"},
      {"quarro appends",
       {},
       {"-LumoraUrl=https://quarro.example/x/"},
       "OnPremise",
       "https://quarro.example/x/Omninotification",
       "OnPremise"},
      {"environment beats the command line",
       {{"LumoraUrl", "http://env"}},
       {"-LumoraUrl", "http://arg", "-Url", "http://url"},
       "OnPremise",
       "http://env",
       "OnPremise"},
      {"an empty environment URL keeps the command line out",
       {{"LumoraUrl", ""}},
       {"-Url", "http://url"},
       "OnPremise",
       "",
       "OnPremise"},
      {"Url when LumoraUrl is empty",
       {},
       {"-LumoraUrl=", "-Url", "http://url/OmniSpace"},
       "OnPremise",
       "http://url/Omninotification",
       "OnPremise"},
      {"cloud replaces every rtc1",
       {{"Cloud", "1"}, {"ZORRTCServer", "eu-rtc1.x.rtc1"}, {"RQ_ONLINE_INSTANCE", "Inst-A"}},
       {"-LumoraUrl", "http://ignored"},
       "Cloud",
       "https://eu-intf.x.intf:443",
       "inst-a"},
      {"cloud without host or instance", {{"Cloud", "1"}}, {}, "Cloud", "https://:443", ""},
      {"Cloud other than 1 is on premise",
       {{"Cloud", "1 "}, {"ZORRTCServer", "h"}, {"LumoraUrl", "http://onprem"}},
       {},
       "OnPremise",
       "http://onprem",
       "OnPremise"},
      {"Cloud=11 is on premise", {{"Cloud", "11"}}, {}, "OnPremise", "", "OnPremise"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json config = Config(c.env, c.args);
    // Ends the whole test, not just this case: without an object there are no members to compare.
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["mode"], c.mode);
    EXPECT_EQ(config["serverURL"], c.serverURL);
    // The path follows even an empty server URL, so the first case expects just /api/notify.
    EXPECT_EQ(config["requestURL"], std::string(c.serverURL) + "/api/notify");
    EXPECT_EQ(config["platformID"], c.platformID);
  }
}

TEST(OmninotifyConfig, ShowsTheCasUrlAndTheUser) {
  const Json none = Config({{"ZOR_USER_ID", "alice"}});
  EXPECT_EQ(none["casURL"], "");
  EXPECT_EQ(none["user"], "alice");
  const Json cloud = Config({{"Cloud", "1"}, {"TKIVRAER_CAS_URL", "https://cas.example/cas"}});
  EXPECT_EQ(cloud["casURL"], "https://cas.example/cas");
}

TEST(OmninotifyConfig, TextFormNamesEachSourceAndAMissingUrl) {
  const RunResult run = RunToEnd(Omninotify({"config"}), Env(), kDeadline);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.out.find("Cloud is unset"), std::string::npos) << run.out;
  // rfind from position 0 can match only at the very start, so nothing may be printed before the
  // message.
  EXPECT_EQ(run.err.rfind("omninotify: config: no notification server URL resolves", 0), 0u)
      << run.err;

  const RunResult set = RunToEnd(Omninotify({"config", "-Url", "http://h/x"}), Env(), kDeadline);
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_NE(set.out.find("http://h/x  "), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("-Url (command line)"), std::string::npos) << set.out;
}

// What the module would refuse, or could not use, is flagged: everything is still shown, one line
// on standard error says why, and the exit code is 3.
TEST(OmninotifyConfig, FlagsAServerUrlTheModuleCannotUse) {
  struct Case {
    const char* name;
    ChildProcess::EnvChanges env;
    std::string flag;  // a part of the one line on standard error; "" for none
  };
  const std::vector<Case> cases = {
      {"no scheme",
       {{"LumoraUrl", "127.0.0.1:8765"}},
       "does not begin with http:// or https://, which the module needs: write it as "
       "http://127.0.0.1:8765"},
      {"a query", {{"LumoraUrl", "http://h/x?tenant=1"}}, "has a query (?...)"},
      {"a fragment", {{"LumoraUrl", "http://h/x#top"}}, "has a fragment (#...)"},
      {"user information", {{"LumoraUrl", "http://alice@h/"}}, "has user information"},
      {"a trust file that is not there",
       {{"LumoraUrl", "https://h/"}, {"SSL_CERT_FILE", "no-such-dir/ca.pem"}},
       "SSL_CERT_FILE names no-such-dir/ca.pem, which does not exist"},
      // A trust file matters to https only.
      {"http with a trust file that is not there",
       {{"LumoraUrl", "http://h/"}, {"SSL_CERT_FILE", "no-such-dir/ca.pem"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunToEnd(Omninotify({"config"}), Env(c.env), kDeadline);
    // Checked before the two outcomes part, since the settings go to standard output whether or
    // not the URL is flagged.
    EXPECT_NE(run.out.find("server URL"), std::string::npos) << run.out;
    if (c.flag.empty()) {
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err.rfind("omninotify: config: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.flag), std::string::npos) << run.err;
    // A single newline means a single line, so a second complaint or a wrapped message fails the
    // case.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// The module's own values reach the server in its hello: config must show exactly those.
TEST(OmninotifyConfig, AgreesWithWhatTheModuleSends) {
  // Declared before the child process, so it is destroyed after it. It lives in this process,
  // which lets the test read what the hello carried without a request.
  zor::devserver::DevServer server;
  std::string error;
  ASSERT_TRUE(server.Start(zor::devserver::ServerOptions(), &error)) << error;
  // The server answers on any prefix, so the OmniSpace rule can be followed end to end.
  const ChildProcess::EnvChanges env = {{"LumoraUrl", server.BaseUrl() + "/OmniSpace/x"},
                                        {"ZOR_USER_ID", "carol"},
                                        {"TKIVRAER_CAS_URL", "https://cas.example/cas"}};
  const Json config = Config(env);
  ASSERT_EQ(config["serverURL"], server.BaseUrl() + "/Omninotification");

  ChildProcess listen(Omninotify({"listen", "k"}), Env(env));
  // The hello must have reached the server before Clients() is read; waiting for this message puts
  // the two in order.
  ASSERT_TRUE(listen.WaitForErr("listening", kDeadline)) << listen.Err();
  const auto clients = server.Clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].user, config["user"]);
  EXPECT_EQ(clients[0].platformID, config["platformID"]);
  EXPECT_EQ(clients[0].casURL, config["casURL"]);
  // Placed after the comparisons, so that they run under wine too and only the stop is left out.
  if (RunningUnderWine()) GTEST_SKIP() << kNoStopUnderWine;
  listen.Signal(SIGINT);
  EXPECT_EQ(listen.WaitForExit(kDeadline), 0) << listen.Err();
}

}  // namespace
}  // namespace zor_test
