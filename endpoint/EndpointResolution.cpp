/*
 * Turns environment variables, command-line arguments and the security service's user into
 * endpoint values, each paired with a text saying where it came from. The rules read only through
 * the Sources passed in; PlatformSources binds those lookups to the real system. The flag from
 * DeploymentMode is meant to be handed to ServerURL and PlatformID, which choose their rule by it,
 * while CasURL and User ignore it. Nothing is kept between calls, and a missing input shows as an
 * explanatory source, not an error.
 */
#include "EndpointResolution.h"

#include <cstdlib>

#include "system/ZORAdpPublicSecurityServices.h"
#include "system/ZORString.h"
#include "system/ZORSysEnv.h"
#include "system/ZORUnicodeString.h"

namespace zor::resolution {

Sources PlatformSources() {
  Sources s;
  s.environmentCopy = [](const char* name) -> std::optional<std::string> {
    // Stays null when the variable is unset. Otherwise the buffer belongs to this lambda, which
    // must free it after copying the text.
    char* copy = nullptr;
    ZORGetEnvValue(name, &copy);
    if (copy == nullptr) return std::nullopt;
    std::string value(copy);
    std::free(copy);
    return value;
  };
  s.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = ZORGetEnv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  s.argument = [](const char* name, int& firstIndex, int& foundIndex) {
    ZORUnicodeString value;
    QEMSysTSGetArg(name, firstIndex, foundIndex, value);
    return std::string(value.ConvertToChar());
  };
  s.securityUser = [] {
    ZORString user;
    ZORString organization;
    ZORString role;
    ZORString server;
    ZORAdpPublicSecurityServices::GetSecurityParameters("", user, organization, role, server);
    return std::string(user.ConvertToChar());
  };
  return s;
}

Mode DeploymentMode(const Sources& sources) {
  const std::optional<std::string> cloud = sources.environmentCopy("Cloud");
  Mode mode;
  // Only the exact text counts: "true" or "01" selects on-premise mode, just as an unset variable
  // does.
  mode.cloud = cloud && *cloud == "1";
  if (!cloud) {
    mode.source = "Cloud is unset";
  } else if (mode.cloud) {
    mode.source = "Cloud=1";
  } else {
    mode.source = "Cloud=\"" + *cloud + "\", not \"1\"";
  }
  return mode;
}

namespace {

Resolved CloudServerURL(const Sources& sources) {
  const std::optional<std::string> rtcServer = sources.environment("ZORRTCServer");
  ZORUnicodeString host;
  if (rtcServer) host = rtcServer->c_str();
  // The count only selects the source text: "rtc1-a" becomes "intf-a" with a count of 1, while
  // "web-a" stays as it is with 0.
  const int replaced = host.ReplaceAll("rtc1", "intf");
  Resolved r;
  // Not empty even without a host, so that a notifier keeps it cached.
  r.value = ("https://" + host + ":443").ConvertToChar();
  if (!rtcServer) {
    r.source = "ZORRTCServer is unset: no host";
  } else if (replaced > 0) {
    r.source = "ZORRTCServer, with rtc1 replaced by intf";
  } else {
    r.source = "ZORRTCServer";
  }
  return r;
}

Resolved OnPremiseServerURL(const Sources& sources) {
  Resolved r;
  ZORUnicodeString url;
  const std::optional<std::string> lumoraUrl = sources.environment("LumoraUrl");
  if (lumoraUrl) {
    url = lumoraUrl->c_str();
    r.source = "LumoraUrl (environment)";
  } else {
    // Index 1 skips the program name. A failed search leaves both counters alone, so -Url is also
    // looked for from the start.
    int firstIndex = 1;
    int foundIndex = 1;
    url = sources.argument("LumoraUrl", firstIndex, foundIndex).c_str();
    r.source = "-LumoraUrl (command line)";
    if (url == "") {
      url = sources.argument("Url", firstIndex, foundIndex).c_str();
      r.source = "-Url (command line)";
    }
  }
  // Tested before quarro, so a URL containing both is cut and gets the suffix once:
  // "h/quarro/OmniSpace/x" becomes "h/quarro/Omninotification". Position 0 is a match too.
  const int omniSpace = url.FindPosition("OmniSpace", 0);
  if (omniSpace >= 0) {
    url = url.SubString(0, omniSpace);
    url.Append("Omninotification");
    r.source += ", cut at OmniSpace, Omninotification appended";
  } else if (url.FindPosition("quarro", 0) >= 0) {
    url.Append("Omninotification");
    r.source += ", Omninotification appended";
  }
  r.value = url.ConvertToChar();
  // Replaces the source set above, which names the last place tried even when it gave nothing.
  if (r.value.empty()) {
    r.source = lumoraUrl ? "LumoraUrl is set but empty, so the command line is not read"
                         : "none of LumoraUrl (environment), -LumoraUrl or -Url (command line)";
  }
  return r;
}

}  // namespace

Resolved ServerURL(bool cloud, const Sources& sources) {
  return cloud ? CloudServerURL(sources) : OnPremiseServerURL(sources);
}

Resolved CasURL(const Sources& sources) {
  Resolved r;
  // A variable that is set but empty still counts as the source, with an empty value.
  if (std::optional<std::string> cas = sources.environmentCopy("TKIVRAER_CAS_URL")) {
    r.value = std::move(*cas);
    r.source = "TKIVRAER_CAS_URL";
  } else {
    r.source = "TKIVRAER_CAS_URL is unset";
  }
  return r;
}

Resolved User(const Sources& sources) {
  Resolved r;
  r.value = sources.securityUser();
  r.source = r.value.empty() ? "the security service knows no user" : "security service";
  return r;
}

Resolved PlatformID(bool cloud, const Sources& sources) {
  Resolved r;
  if (!cloud) {
    r.value = "OnPremise";
    r.source = "on-premise mode";
    return r;
  }
  const std::optional<std::string> instance = sources.environment("RQ_ONLINE_INSTANCE");
  // Tested apart from an empty value, so that the source tells unset from set but empty; both give
  // "".
  if (!instance) {
    r.source = "RQ_ONLINE_INSTANCE is unset";
    return r;
  }
  ZORUnicodeString id(instance->c_str());
  id.ToLower();
  r.value = id.ConvertToChar();
  r.source = "RQ_ONLINE_INSTANCE, lower-cased";
  return r;
}

}  // namespace zor::resolution
