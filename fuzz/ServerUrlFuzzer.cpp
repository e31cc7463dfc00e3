// The notifier's endpoint and identity resolvers over arbitrary environment values and
// command lines. They must never crash, must give what the documented rules give, and must
// keep a value once found: in cloud mode the server URL is "https://", the host with every
// "rtc1" made "intf", then ":443"; on premise it comes from "LumoraUrl" (environment, then
// command line) or "Url", cut at "OmniSpace" or extended after "quarro"; the platform
// identifier is the lower-cased "RQ_ONLINE_INSTANCE" or "OnPremise"; the CAS URL is
// "TKIVRAER_CAS_URL"; the user comes from the security service ("ZOR_USER_ID" names it).
//
// Input: texts separated by NUL. Two rounds, each of six environment values in the order
// Cloud, ZORRTCServer, LumoraUrl, RQ_ONLINE_INSTANCE, TKIVRAER_CAS_URL, ZOR_USER_ID ("!" or a
// missing text leaves the variable unset), then the command-line arguments of both rounds,
// the two lists separated by a "|" text. A notifier made in the first round resolves in both
// (its values are cached); a fresh one in the second round sees only the second round's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandLineModel.h"
#include "FuzzSupport.h"
#include "ZOROmniNotificationImpl.h"
#include "ZORSystemTesting.h"
#include "system/ZORAdpPublicSecurityServices.h"
#include "system/ZORString.h"

namespace {

using Value = std::optional<std::string>;

const char* const kNames[] = {
    "Cloud", "ZORRTCServer", "LumoraUrl", "RQ_ONLINE_INSTANCE", "TKIVRAER_CAS_URL", "ZOR_USER_ID"};
constexpr std::size_t kVariables = sizeof(kNames) / sizeof(kNames[0]);
constexpr std::size_t kMaxArgs = 32;

struct Round {
  Value env[kVariables];
  std::vector<std::string> args{"host"};

  const Value& cloud() const { return env[0]; }
  const Value& rtcServer() const { return env[1]; }
  const Value& lumoraUrl() const { return env[2]; }
  const Value& instance() const { return env[3]; }
  const Value& casUrl() const { return env[4]; }
  const Value& userId() const { return env[5]; }
};

// The variables through putenv with texts owned here. setenv would do, but glibc keeps every
// value ever set for the process's life, and a fuzzer sets millions.
class Environment {
 public:
  static void Apply(const Round& round) {
    for (std::size_t i = 0; i < kVariables; ++i) {
      if (round.env[i]) {
        Set(kNames[i], *round.env[i]);
      } else {
        Unset(kNames[i]);
      }
    }
    zorfuzz::SetCommandLine(round.args);
  }
  static void Clear() {
    for (const char* name : kNames) Unset(name);
    ZORSystemTesting_ResetCommandLine();
  }

 private:
  static void Set(const std::string& name, const std::string& value) {
    auto entry = std::make_unique<std::string>(name + "=" + value);
    putenv(entry->data());
    // Only now is the previous text out of the environment.
    Owned()[name] = std::move(entry);
  }
  static void Unset(const std::string& name) {
    unsetenv(name.c_str());
    Owned().erase(name);
  }
  static std::map<std::string, std::unique_ptr<std::string>>& Owned() {
    static std::map<std::string, std::unique_ptr<std::string>> owned;
    return owned;
  }
};

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsCloud(const Round& r) {
  return r.cloud() && *r.cloud() == "1";
}

std::string ExpectedServer(const Round& r) {
  if (IsCloud(r))
    return "https://" + ReplaceAll(r.rtcServer().value_or(""), "rtc1", "intf") + ":443";
  std::string url;
  if (r.lumoraUrl()) {
    url = *r.lumoraUrl();
  } else {
    url = zorfuzz::LookUpArg(r.args, "LumoraUrl", 1).value;
    if (url.empty()) url = zorfuzz::LookUpArg(r.args, "Url", 1).value;
  }
  const std::size_t omniSpace = url.find("OmniSpace");
  if (omniSpace != std::string::npos) return url.substr(0, omniSpace) + "Omninotification";
  if (url.find("quarro") != std::string::npos) return url + "Omninotification";
  return url;
}

std::string ExpectedPlatform(const Round& r) {
  if (!IsCloud(r)) return "OnPremise";
  return r.instance() ? LowerAscii(*r.instance()) : std::string();
}

// The user when "ZOR_USER_ID" names nobody: the security service's own answer.
std::string SessionUser() {
  static const std::string user = [] {
    Environment::Clear();
    ZORString id, organization, role, server;
    ZORAdpPublicSecurityServices::GetSecurityParameters("", id, organization, role, server);
    return std::string(id.ConvertToChar());
  }();
  return user;
}

std::string ExpectedUser(const Round& r) {
  return r.userId() && !r.userId()->empty() ? *r.userId() : SessionUser();
}

// What a notifier should hold: each value, once not empty, stays.
struct Cached {
  std::string server, cas, user, platform;

  void Resolve(const Round& r) {
    if (server.empty()) server = ExpectedServer(r);
    if (cas.empty()) cas = r.casUrl().value_or("");
    if (user.empty()) user = ExpectedUser(r);
    if (platform.empty()) platform = ExpectedPlatform(r);
  }
};

std::string Call(ZOROmniNotificationImpl& notifier,
                 void (ZOROmniNotificationImpl::*resolver)(ZORString&)) {
  ZORString out("left over");
  (notifier.*resolver)(out);
  return out.ConvertToChar();
}

void CheckNotifier(ZOROmniNotificationImpl& notifier, Cached& cached, const Round& round) {
  cached.Resolve(round);
  // Twice: the second call answers from the cache and must not differ.
  for (int pass = 0; pass < 2; ++pass) {
    ZOR_FUZZ_CHECK(Call(notifier, &ZOROmniNotificationImpl::GetServerURL) == cached.server);
    ZOR_FUZZ_CHECK(Call(notifier, &ZOROmniNotificationImpl::GetCasURL) == cached.cas);
    ZOR_FUZZ_CHECK(Call(notifier, &ZOROmniNotificationImpl::GetUserID) == cached.user);
    ZOR_FUZZ_CHECK(Call(notifier, &ZOROmniNotificationImpl::GetPlatformID) == cached.platform);
  }
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Stated on its own, whatever the host: the model above could share a mistake with the code.
void CheckCloudUrl(ZOROmniNotificationImpl& notifier) {
  const std::string server = Call(notifier, &ZOROmniNotificationImpl::GetServerURL);
  ZOR_FUZZ_CHECK(StartsWith(server, "https://") && EndsWith(server, ":443"));
  // Every "rtc1" of the host was replaced, and "intf" cannot make a new one.
  ZOR_FUZZ_CHECK(server.find("rtc1") == std::string::npos);
}

struct ReleaseNotifier {
  void operator()(ZOROmniNotificationImpl* notifier) const { notifier->Release(); }
};
using Notifier = std::unique_ptr<ZOROmniNotificationImpl, ReleaseNotifier>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SessionUser();  // before any variable is set
  zorfuzz::Texts in(data, size);
  Round rounds[2];
  for (Round& round : rounds) {
    for (Value& value : round.env) {
      if (in.Empty()) break;
      std::string text = in.Next();
      if (text != "!") value = std::move(text);
    }
  }
  Round* current = &rounds[0];
  while (!in.Empty()) {
    std::string text = in.Next();
    if (text == "|" && current == &rounds[0]) {
      current = &rounds[1];
    } else if (current->args.size() < kMaxArgs) {
      current->args.push_back(std::move(text));
    }
  }

  Environment::Apply(rounds[0]);
  Notifier first(new ZOROmniNotificationImpl());
  Cached firstCached;
  CheckNotifier(*first, firstCached, rounds[0]);
  if (IsCloud(rounds[0])) CheckCloudUrl(*first);

  Environment::Apply(rounds[1]);
  CheckNotifier(*first, firstCached, rounds[1]);
  Notifier second(new ZOROmniNotificationImpl());
  Cached secondCached;
  CheckNotifier(*second, secondCached, rounds[1]);
  if (IsCloud(rounds[1])) CheckCloudUrl(*second);

  first.reset();
  second.reset();
  Environment::Clear();
  return 0;
}
