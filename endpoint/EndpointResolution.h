// The rules by which the notifier finds its four endpoint values (the notification server's
// URL, the CAS URL, the user, the platform instance identifier) and the deployment mode, as
// functions of the lookups they read, each value with where it came from.
//
// The notifier caches what these give (ZOROmniNotificationImplResolvers.cpp); `omninotify
// config` and its diagnosis show them. Each function makes exactly the lookups its rule needs,
// in the rule's order, and nothing else, so a notifier that calls one only while its cache is
// empty reads its sources exactly as the rules say. String operations go through the platform's
// own string class, whose character rules the values must follow.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zor::resolution {

// Where the rules read.
struct Sources {
  // An environment variable read as a copy (the platform's ZORGetEnvValue); nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> environmentCopy;
  // An environment variable read in place (the platform's ZORGetEnv); nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> environment;
  // A command-line argument (the platform's QEMSysTSGetArg), "" when absent; the two counters
  // are passed on from one call to the next as the platform expects.
  std::function<std::string(const char* name, int& firstIndex, int& foundIndex)> argument;
  // The first of the security service's values: the current user, "" when none.
  std::function<std::string()> securityUser;
};

// The platform's own lookups.
Sources PlatformSources();

struct Resolved {
  std::string value;   // "" when nothing resolves
  std::string source;  // where the value came from, or what was missing
};

struct Mode {
  bool cloud = false;  // "Cloud" is exactly "1"
  std::string source;
};

Mode DeploymentMode(const Sources& sources);
// Cloud: https://<ZORRTCServer with every rtc1 replaced by intf>:443, never empty. On premise:
// LumoraUrl (environment; set, even empty, the command line is not read), else -LumoraUrl,
// else -Url, cut before the first OmniSpace and Omninotification appended, or with
// Omninotification appended when it contains quarro.
Resolved ServerURL(bool cloud, const Sources& sources);
Resolved CasURL(const Sources& sources);
Resolved User(const Sources& sources);
// Cloud: RQ_ONLINE_INSTANCE lower-cased, "" when unset. On premise: "OnPremise".
Resolved PlatformID(bool cloud, const Sources& sources);

}  // namespace zor::resolution
