// The module's resolution rules, step for step, on the platform's own string class and lookups,
// so that what `omninotify config` shows is what a notifier resolves in the same process.
#include "Resolution.h"

#include <cstdlib>

#include "system/ZORAdpPublicSecurityServices.h"
#include "system/ZORString.h"
#include "system/ZORSysEnv.h"
#include "system/ZORUnicodeString.h"

namespace omninotify {
namespace {

// The whole value of a variable, or nothing; the platform hands out a copy to free.
bool ReadVariable(const char* name, std::string& value) {
  char* copy = nullptr;
  ZORGetEnvValue(name, &copy);
  if (copy == nullptr) return false;
  value = copy;
  std::free(copy);
  return true;
}

void ResolveMode(Resolution& r) {
  std::string cloud;
  const bool set = ReadVariable("Cloud", cloud);
  r.cloud = set && cloud == "1";
  r.mode = r.cloud ? "Cloud" : "OnPremise";
  if (!set) {
    r.modeSource = "Cloud is unset";
  } else if (r.cloud) {
    r.modeSource = "Cloud=1";
  } else {
    r.modeSource = "Cloud=\"" + cloud + "\", not \"1\"";
  }
}

void ResolveCloudServerURL(Resolution& r) {
  ZORUnicodeString host;
  const char* rtcServer = ZORGetEnv("ZORRTCServer");
  if (rtcServer != nullptr) host = rtcServer;
  const int replaced = host.ReplaceAll("rtc1", "intf");
  r.serverURL = ("https://" + host + ":443").ConvertToChar();
  if (rtcServer == nullptr) {
    r.serverURLSource = "ZORRTCServer is unset: no host";
  } else if (replaced > 0) {
    r.serverURLSource = "ZORRTCServer, with rtc1 replaced by intf";
  } else {
    r.serverURLSource = "ZORRTCServer";
  }
}

void ResolveOnPremiseServerURL(Resolution& r) {
  ZORUnicodeString url;
  const char* lumoraUrl = ZORGetEnv("LumoraUrl");
  if (lumoraUrl != nullptr) {
    url = lumoraUrl;
    r.serverURLSource = "LumoraUrl (environment)";
  } else {
    int firstIndex = 1;
    int foundIndex = 1;
    QEMSysTSGetArg("LumoraUrl", firstIndex, foundIndex, url);
    r.serverURLSource = "-LumoraUrl (command line)";
    if (url == "") {
      QEMSysTSGetArg("Url", firstIndex, foundIndex, url);
      r.serverURLSource = "-Url (command line)";
    }
  }
  const int omniSpace = url.FindPosition("OmniSpace", 0);
  if (omniSpace >= 0) {
    url = url.SubString(0, omniSpace);
    url.Append("Omninotification");
    r.serverURLSource += ", cut at OmniSpace, Omninotification appended";
  } else if (url.FindPosition("quarro", 0) >= 0) {
    url.Append("Omninotification");
    r.serverURLSource += ", Omninotification appended";
  }
  r.serverURL = url.ConvertToChar();
  if (r.serverURL.empty()) {
    r.serverURLSource = lumoraUrl != nullptr
                            ? "LumoraUrl is set but empty, so the command line is not read"
                            : "none of LumoraUrl (environment), -LumoraUrl or -Url (command line)";
  }
}

void ResolveCasURL(Resolution& r) {
  if (ReadVariable("TKIVRAER_CAS_URL", r.casURL)) {
    r.casURLSource = "TKIVRAER_CAS_URL";
  } else {
    r.casURLSource = "TKIVRAER_CAS_URL is unset";
  }
}

void ResolveUser(Resolution& r) {
  ZORString user;
  ZORString organization;
  ZORString role;
  ZORString server;
  ZORAdpPublicSecurityServices::GetSecurityParameters("", user, organization, role, server);
  r.user = user.ConvertToChar();
  r.userSource = r.user.empty() ? "the security service knows no user" : "security service";
}

void ResolvePlatformID(Resolution& r) {
  if (!r.cloud) {
    r.platformID = "OnPremise";
    r.platformIDSource = "on-premise mode";
    return;
  }
  const char* instance = ZORGetEnv("RQ_ONLINE_INSTANCE");
  if (instance == nullptr) {
    r.platformIDSource = "RQ_ONLINE_INSTANCE is unset";
    return;
  }
  ZORUnicodeString id(instance);
  id.ToLower();
  r.platformID = id.ConvertToChar();
  r.platformIDSource = "RQ_ONLINE_INSTANCE, lower-cased";
}

}  // namespace

Resolution ResolveEndpoints() {
  Resolution r;
  ResolveMode(r);
  if (r.cloud) {
    ResolveCloudServerURL(r);
  } else {
    ResolveOnPremiseServerURL(r);
  }
  ResolveCasURL(r);
  ResolveUser(r);
  ResolvePlatformID(r);
  return r;
}

}  // namespace omninotify
