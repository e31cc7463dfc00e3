// The endpoint rules on lookups of the test's own: which lookups each rule makes, in which
// order, and what it gives with its source.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "EndpointResolution.h"

namespace {

using zor::resolution::Sources;

// Lookups from tables; every lookup is recorded as "kind:name".
struct FakeSources {
  // Serves both environment lookups, so the recorded prefix, copy or env, is what tells which of
  // the two a rule used.
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> arguments;
  std::string user;
  std::vector<std::string> lookups;

  // The functions handed out capture this object by pointer: it has to stay in place and outlive
  // the Sources made from it. Calling Make again does not clear the lookups, so the record runs on
  // across calls.
  Sources Make() {
    Sources s;
    auto find = [this](const char* kind, const char* name) -> std::optional<std::string> {
      lookups.push_back(std::string(kind) + ":" + name);
      const auto it = environment.find(name);
      // A missing name gives nullopt, while a name set to the empty string gives an empty value.
      // The rules treat the two differently: an empty LumoraUrl ends the search, an unset one goes
      // on to the arguments.
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    s.environmentCopy = [find](const char* name) { return find("copy", name); };
    s.environment = [find](const char* name) { return find("env", name); };
    s.argument = [this](const char* name, int&, int&) {
      lookups.push_back(std::string("arg:") + name);
      const auto it = arguments.find(name);
      // Unlike the environment, an argument that is absent and one that is empty both come back as
      // the empty string. The two int references are left as the caller set them.
      return it == arguments.end() ? std::string() : it->second;
    };
    s.securityUser = [this] {
      lookups.push_back("security");
      return user;
    };
    return s;
  }
};

TEST(EndpointResolution, ServerUrlFollowsTheModeAndTheUrlRules) {
  struct Case {
    bool cloud;
    std::map<std::string, std::string> environment;
    std::map<std::string, std::string> arguments;
    std::string url;
    std::vector<std::string> lookups;
  };
  // In the first row both rtc1 texts become intf, and the scheme and port go around the result. In
  // the third the URL is cut at its first OmniSpace and Omninotification follows what is left. The
  // fifth has no OmniSpace but contains quarro, so the whole URL is kept and the name is appended.
  const Case cases[] = {
      {true,
       {{"ZORRTCServer", "eu1-rtc1.x.rtc1"}},
       {},
       "https://eu1-intf.x.intf:443",
       {"env:ZORRTCServer"}},
      {true, {}, {}, "https://:443", {"env:ZORRTCServer"}},
      {false,
       {{"LumoraUrl", "https://h/a/OmniSpace/b/OmniSpace"}},
       {{"LumoraUrl", "https://arg"}},
       "https://h/a/Omninotification",
       {"env:LumoraUrl"}},
      {false, {{"LumoraUrl", ""}}, {{"LumoraUrl", "https://arg"}}, "", {"env:LumoraUrl"}},
      {false,
       {},
       {{"LumoraUrl", "https://quarro.example/"}},
       "https://quarro.example/Omninotification",
       {"env:LumoraUrl", "arg:LumoraUrl"}},
      {false,
       {},
       {{"Url", "https://plain"}},
       "https://plain",
       {"env:LumoraUrl", "arg:LumoraUrl", "arg:Url"}},
      {false, {}, {}, "", {"env:LumoraUrl", "arg:LumoraUrl", "arg:Url"}},
  };
  for (const Case& c : cases) {
    FakeSources fake;
    fake.environment = c.environment;
    fake.arguments = c.arguments;
    const zor::resolution::Resolved r = zor::resolution::ServerURL(c.cloud, fake.Make());
    EXPECT_EQ(r.value, c.url);
    EXPECT_FALSE(r.source.empty());
    // Comparing whole vectors also fails on an extra lookup or a changed order, such as reading an
    // argument after the environment has answered.
    EXPECT_EQ(fake.lookups, c.lookups) << c.url;
  }
}

// The value 11 would pass a check of the first character alone, and a 1 followed by a blank would
// pass one that trims the text; neither may count as cloud.
TEST(EndpointResolution, ModeIsCloudOnlyForExactlyOne) {
  for (const auto& [value, cloud] : std::vector<std::pair<const char*, bool>>{{"1", true},
                                                                              {"0", false},
                                                                              {"11", false},
                                                                              {"", false},
                                                                              {"1 ", false},
                                                                              {nullptr, false}}) {
    FakeSources fake;
    if (value != nullptr) fake.environment["Cloud"] = value;
    EXPECT_EQ(zor::resolution::DeploymentMode(fake.Make()).cloud, cloud)
        << (value ? value : "(unset)");
    EXPECT_EQ(fake.lookups, std::vector<std::string>{"copy:Cloud"});
  }
}

TEST(EndpointResolution, PlatformCasAndUser) {
  FakeSources fake;
  fake.environment = {{"RQ_ONLINE_INSTANCE", "R1132"}, {"TKIVRAER_CAS_URL", "https://cas"}};
  fake.user = "alice";
  // One Sources serves the four calls below, so their lookups add up in call order and are
  // compared once after the last call.
  const Sources sources = fake.Make();
  // Cloud mode gives the instance name in lower case: R1132 becomes r1132.
  EXPECT_EQ(zor::resolution::PlatformID(true, sources).value, "r1132");
  EXPECT_EQ(zor::resolution::PlatformID(false, sources).value, "OnPremise");
  EXPECT_EQ(zor::resolution::CasURL(sources).value, "https://cas");
  EXPECT_EQ(zor::resolution::User(sources).value, "alice");
  // On premise the platform identifier needs no lookup.
  EXPECT_EQ(fake.lookups, (std::vector<std::string>{"env:RQ_ONLINE_INSTANCE",
                                                    "copy:TKIVRAER_CAS_URL", "security"}));

  FakeSources empty;
  EXPECT_EQ(zor::resolution::PlatformID(true, empty.Make()).value, "");
  EXPECT_EQ(zor::resolution::CasURL(empty.Make()).value, "");
  EXPECT_EQ(zor::resolution::User(empty.Make()).value, "");
}

}  // namespace
