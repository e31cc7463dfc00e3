// Endpoint and identity resolution over the environment and the command line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "NotifierTestSupport.h"
#include "ZORSystemTesting.h"

namespace notifier_test {
namespace {

using Env = std::optional<std::string>;
const Env kUnset = std::nullopt;

// The fields up to cas are the inputs, and the last three are the values expected from them. The
// tables below fill the rows by position, so a field added or moved here shifts the meaning of
// what they hold.
struct ResolverCase {
  const char* name;
  Env cloud;
  Env rtcServer;
  Env lumoraEnv;
  std::vector<std::string> args;  // after the program name
  Env instance;
  Env cas;
  const char* server;
  const char* platform;
  const char* casURL;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on a
// failure instead of the bytes of the struct.
void PrintTo(const ResolverCase& c, std::ostream* os) {
  *os << c.name;
}

// Starts with the module's variables unset, unlike NotifierFixture, which presets a server, a CAS
// address and a user, so tests here can also cover missing values.
class ResolverFixture : public ::testing::Test {
 protected:
  // The command line set for a case is not part of the fixture object, so it is reset here;
  // otherwise a later test could resolve from it.
  void TearDown() override { ZORSystemTesting_ResetCommandLine(); }

  static void SetCommandLine(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"host"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    ZORSystemTesting_SetCommandLine(static_cast<int>(argv.size()), argv.data());
  }

  static std::string Server(ZOROmniNotificationImpl& n) { return Resolve(n, &Impl::GetServerURL); }
  static std::string Platform(ZOROmniNotificationImpl& n) {
    return Resolve(n, &Impl::GetPlatformID);
  }
  static std::string Cas(ZOROmniNotificationImpl& n) { return Resolve(n, &Impl::GetCasURL); }
  static std::string User(ZOROmniNotificationImpl& n) { return Resolve(n, &Impl::GetUserID); }

 private:
  using Impl = ZOROmniNotificationImpl;
  // Calls one of the notifier's getters through a member pointer. The output starts as "stale", so
  // a getter that leaves it untouched when it finds nothing fails the checks for an empty result.
  static std::string Resolve(Impl& n, void (Impl::*resolver)(ZORString&)) {
    ZORString out("stale");
    (n.*resolver)(out);
    return std::string(out.ConvertToChar());
  }

 protected:
  ModuleEnvironment _Env;
};

class ResolverTable : public ResolverFixture, public ::testing::WithParamInterface<ResolverCase> {};

TEST_P(ResolverTable, ResolvesFromEnvironmentAndCommandLine) {
  const ResolverCase& c = GetParam();
  _Env.Set("Cloud", c.cloud);
  _Env.Set("ZORRTCServer", c.rtcServer);
  _Env.Set("LumoraUrl", c.lumoraEnv);
  _Env.Set("RQ_ONLINE_INSTANCE", c.instance);
  _Env.Set("TKIVRAER_CAS_URL", c.cas);
  SetCommandLine(c.args);
  // Made after the inputs are in place and new for each case, because a notifier keeps the values
  // it has found.
  NotifierPtr n = MakeNotifier();
  EXPECT_EQ(Server(*n), c.server);
  EXPECT_EQ(Platform(*n), c.platform);
  EXPECT_EQ(Cas(*n), c.casURL);
}

const std::vector<std::string> kNoArgs;
const char* const kOnPremise = "OnPremise";

// Every row sets a cloud host and an on-premise URL together, so the server result shows which
// mode was taken. With Cloud set to 1, push.example gets its scheme and port 443, and Inst-EU1
// becomes inst-eu1. With 0 that host is ignored, the on-premise URL comes back as it is and the
// platform is OnPremise. The CAS address does not depend on the mode: it is passed through, or
// empty when unset.
INSTANTIATE_TEST_SUITE_P(
    DeploymentMode, ResolverTable,
    ::testing::Values(ResolverCase{"CloudIsExactlyOne", "1", "push.example", "https://l/OmniSpace",
                                   kNoArgs, "Inst-EU1", "https://cas", "https://push.example:443",
                                   "inst-eu1", "https://cas"},
                      ResolverCase{"ZeroIsOnPremise", "0", "push.example", "https://l/x", kNoArgs,
                                   "Inst", kUnset, "https://l/x", kOnPremise, ""},
                      ResolverCase{"ElevenIsOnPremise", "11", "push.example", "https://l/x",
                                   kNoArgs, "Inst", kUnset, "https://l/x", kOnPremise, ""},
                      ResolverCase{"TrueIsOnPremise", "true", "push.example", "https://l/x",
                                   kNoArgs, "Inst", kUnset, "https://l/x", kOnPremise, ""},
                      ResolverCase{"EmptyIsOnPremise", "", "push.example", "https://l/x", kNoArgs,
                                   "Inst", "c", "https://l/x", kOnPremise, "c"},
                      ResolverCase{"OneAndBlankIsOnPremise", "1 ", "push.example", "https://l/x",
                                   kNoArgs, "Inst", kUnset, "https://l/x", kOnPremise, ""},
                      ResolverCase{"UnsetIsOnPremise", kUnset, "push.example", "https://l/x",
                                   kNoArgs, "Inst", kUnset, "https://l/x", kOnPremise, ""}),
    [](const ::testing::TestParamInfo<ResolverCase>& info) { return info.param.name; });

// The replacement is not limited to whole host labels: rtc1.example.rtc1x becomes
// intf.example.intfx, while rtc.example, without the 1, stays as it is. A missing host is not an
// error: scheme and port are still joined, so the result is not empty. In the last row the
// LumoraUrl variable and argument are both set, and neither shows in the result.
INSTANTIATE_TEST_SUITE_P(
    Cloud, ResolverTable,
    ::testing::Values(ResolverCase{"EveryRtc1Replaced", "1", "rtc1.example.rtc1x", kUnset, kNoArgs,
                                   "ABC", kUnset, "https://intf.example.intfx:443", "abc", ""},
                      ResolverCase{"HostWithoutRtc1Unchanged", "1", "rtc.example", kUnset, kNoArgs,
                                   "abc", kUnset, "https://rtc.example:443", "abc", ""},
                      ResolverCase{"NoHostGivesBareScheme", "1", kUnset, kUnset, kNoArgs, kUnset,
                                   kUnset, "https://:443", "", ""},
                      ResolverCase{"IgnoresOnPremiseSources",
                                   "1",
                                   "h",
                                   "https://l/OmniSpace",
                                   {"-LumoraUrl", "https://cmd"},
                                   "I",
                                   "cas",
                                   "https://h:443",
                                   "i",
                                   "cas"}),
    [](const ::testing::TestParamInfo<ResolverCase>& info) { return info.param.name; });

// Two questions are settled here: which source supplies the URL, and how its text is rewritten.
// The variable wins even when empty; then comes -LumoraUrl, and -Url when that is absent or empty.
// An argument's value may follow as the next word or after an equals sign. Rewriting cuts at the
// first OmniSpace, so x/OmniSpace/y/OmniSpace becomes x/Omninotification. Without it, a URL
// containing quarro keeps all its text and gets the name appended with no slash, so /app becomes
// /appOmninotification. Otherwise, as with omnispace in lower case, the URL is unchanged.
INSTANTIATE_TEST_SUITE_P(
    OnPremiseUrl, ResolverTable,
    ::testing::Values(
        ResolverCase{"EndingInOmniSpace", kUnset, kUnset, "https://l.example/OmniSpace", kNoArgs,
                     kUnset, kUnset, "https://l.example/Omninotification", kOnPremise, ""},
        ResolverCase{"OmniSpaceInTheMiddleCutsTheRest", kUnset, kUnset,
                     "https://l.example/a/OmniSpace/b?c", kNoArgs, kUnset, kUnset,
                     "https://l.example/a/Omninotification", kOnPremise, ""},
        ResolverCase{"FirstOfTwoOmniSpacesDecides", kUnset, kUnset, "x/OmniSpace/y/OmniSpace",
                     kNoArgs, kUnset, kUnset, "x/Omninotification", kOnPremise, ""},
        ResolverCase{"QuarroKeepsAllAndAppends", kUnset, kUnset, "https://q/quarro/app", kNoArgs,
                     kUnset, kUnset, "https://q/quarro/appOmninotification", kOnPremise, ""},
        ResolverCase{"OmniSpaceRuleWinsOverQuarro", kUnset, kUnset, "h/quarro/OmniSpace/z", kNoArgs,
                     kUnset, kUnset, "h/quarro/Omninotification", kOnPremise, ""},
        ResolverCase{"NeitherTextUnchanged", kUnset, kUnset, "https://plain/omnispace", kNoArgs,
                     kUnset, kUnset, "https://plain/omnispace", kOnPremise, ""},
        ResolverCase{"EnvironmentWinsOverCommandLine",
                     kUnset,
                     kUnset,
                     "https://env",
                     {"-LumoraUrl", "https://cmd", "-Url", "https://url"},
                     kUnset,
                     kUnset,
                     "https://env",
                     kOnPremise,
                     ""},
        ResolverCase{"EmptyEnvironmentValueStillWins",
                     kUnset,
                     kUnset,
                     "",
                     {"-LumoraUrl=https://cmd"},
                     kUnset,
                     kUnset,
                     "",
                     kOnPremise,
                     ""},
        ResolverCase{"LumoraUrlArgument",
                     kUnset,
                     kUnset,
                     kUnset,
                     {"-LumoraUrl", "https://cmd/OmniSpace/x"},
                     kUnset,
                     kUnset,
                     "https://cmd/Omninotification",
                     kOnPremise,
                     ""},
        ResolverCase{"LumoraUrlArgumentBeforeUrl",
                     kUnset,
                     kUnset,
                     kUnset,
                     {"-Url", "https://url", "-LumoraUrl=https://cmd"},
                     kUnset,
                     kUnset,
                     "https://cmd",
                     kOnPremise,
                     ""},
        ResolverCase{"UrlArgumentWhenLumoraUrlAbsent",
                     kUnset,
                     kUnset,
                     kUnset,
                     {"-Url", "https://u/quarro"},
                     kUnset,
                     kUnset,
                     "https://u/quarroOmninotification",
                     kOnPremise,
                     ""},
        ResolverCase{"UrlArgumentWhenLumoraUrlEmpty",
                     kUnset,
                     kUnset,
                     kUnset,
                     {"-LumoraUrl=", "-Url=https://u"},
                     kUnset,
                     kUnset,
                     "https://u",
                     kOnPremise,
                     ""},
        ResolverCase{"NoSourceGivesEmpty", kUnset, kUnset, kUnset, kNoArgs, kUnset, kUnset, "",
                     kOnPremise, ""},
        ResolverCase{"CloudHostIgnored", kUnset, "rtc1.h", kUnset, kNoArgs, "I", "cas", "",
                     kOnPremise, "cas"}),
    [](const ::testing::TestParamInfo<ResolverCase>& info) { return info.param.name; });

// Caching: a value once found stays; an empty one is looked up again.

TEST_F(ResolverFixture, CloudServerUrlWithoutHostIsCachedLikeAnyOther) {
  _Env.Set("Cloud", "1");
  NotifierPtr n = MakeNotifier();
  // Scheme and port alone make a non-empty text, so it counts as found and is kept although no
  // host was known; the host set afterwards is not picked up.
  EXPECT_EQ(Server(*n), "https://:443");
  _Env.Set("ZORRTCServer", "late.example");
  EXPECT_EQ(Server(*n), "https://:443");
}

TEST_F(ResolverFixture, MissingValuesAreLookedUpAgainAndFoundOnesKept) {
  _Env.Set("Cloud", "1");
  NotifierPtr n = MakeNotifier();
  // An empty result is not kept, so the same notifier finds both values once the variables are
  // set.
  EXPECT_EQ(Platform(*n), "");
  EXPECT_EQ(Cas(*n), "");
  _Env.Set("RQ_ONLINE_INSTANCE", "MixedCase");
  _Env.Set("TKIVRAER_CAS_URL", "https://cas/1");
  EXPECT_EQ(Platform(*n), "mixedcase");
  EXPECT_EQ(Cas(*n), "https://cas/1");
  // By now both values are held: the platform stays mixedcase instead of becoming other, and the
  // CAS address keeps its first value.
  _Env.Set("RQ_ONLINE_INSTANCE", "Other");
  _Env.Set("TKIVRAER_CAS_URL", "https://cas/2");
  EXPECT_EQ(Platform(*n), "mixedcase");
  EXPECT_EQ(Cas(*n), "https://cas/1");

  _Env.Unset("Cloud");
  // A second notifier shows the same for the server URL, this time on premise, where having no
  // source gives an empty text instead of a bare scheme and port.
  NotifierPtr onPremise = MakeNotifier();
  EXPECT_EQ(Server(*onPremise), "");
  _Env.Set("LumoraUrl", "https://late/OmniSpace");
  EXPECT_EQ(Server(*onPremise), "https://late/Omninotification");
  _Env.Set("LumoraUrl", "https://later");
  EXPECT_EQ(Server(*onPremise), "https://late/Omninotification");
}

TEST_F(ResolverFixture, CachedValuesOutliveAChangeOfMode) {
  NotifierPtr n = MakeNotifier();
  // Set after the notifier was made and still found: the URL is looked up when the getter is
  // called, not fixed in the constructor.
  _Env.Set("LumoraUrl", "https://onprem");
  EXPECT_EQ(Platform(*n), "OnPremise");
  EXPECT_EQ(Server(*n), "https://onprem");
  // The switch to cloud mode does not drop what this notifier already holds, so one that was asked
  // before the switch goes on giving its on-premise values.
  _Env.Set("Cloud", "1");
  _Env.Set("ZORRTCServer", "cloud");
  _Env.Set("RQ_ONLINE_INSTANCE", "cloudinst");
  EXPECT_EQ(Platform(*n), "OnPremise");
  EXPECT_EQ(Server(*n), "https://onprem");
  // Each notifier resolves its own values.
  NotifierPtr other = MakeNotifier();
  EXPECT_EQ(Platform(*other), "cloudinst");
  EXPECT_EQ(Server(*other), "https://cloud:443");
}

TEST_F(ResolverFixture, UserComesFromTheSecurityServiceAndIsKept) {
  // The security service's answer follows this variable here, which lets the test change the user
  // between calls.
  _Env.Set("ZOR_USER_ID", "alice");
  NotifierPtr n = MakeNotifier();
  EXPECT_EQ(User(*n), "alice");
  _Env.Set("ZOR_USER_ID", "bob");
  EXPECT_EQ(User(*n), "alice");
  // The temporary notifier lives until the end of the full expression, so the reference passed to
  // User stays valid; having nothing cached yet, it finds bob.
  EXPECT_EQ(User(*MakeNotifier()), "bob");
}

}  // namespace
}  // namespace notifier_test
