// Endpoint and identity resolution: the notification server's URL, the CAS URL, the user and
// the platform instance identifier, each looked up while its cached value is empty.
//
// Each resolver holds _ValuesLock while it tests, fills and reads its field; the lookups behind
// it (environment, command line, security service) return promptly and never call back.

#include <cstdlib>
#include <mutex>

#include "ZOROmniNotificationImpl.h"
#include "system/ZORAdpPublicSecurityServices.h"
#include "system/ZORSysEnv.h"

namespace {

// Cloud mode exactly when "Cloud" is the one character "1"; decided afresh on every call.
bool IsCloudDeployment() {
  char* value = nullptr;
  ZORGetEnvValue("Cloud", &value);
  bool cloud = value != nullptr && value[0] == '1' && value[1] == '\0';
  if (value != nullptr) {
    free(value);
  }
  return cloud;
}

// An empty field means "not resolved yet".
bool IsUnresolved(const ZORUnicodeString& field) {
  return field == static_cast<const char*>(nullptr);
}

}  // namespace

void ZOROmniNotificationImpl::GetServerURL(ZORString& out) {
  bool cloud = IsCloudDeployment();
  std::lock_guard<std::mutex> values(_ValuesLock);
  if (IsUnresolved(_ServerURL)) {
    if (cloud) {
      ZORUnicodeString host;
      const char* rtcServer = ZORGetEnv("ZORRTCServer");
      if (rtcServer != nullptr) {
        host = rtcServer;
      }
      host.ReplaceAll("rtc1", "intf");
      // Not empty even without a host, so it stays cached.
      _ServerURL = "https://" + host + ":443";
    } else {
      ZORUnicodeString url;
      const char* lumoraUrl = ZORGetEnv("LumoraUrl");
      if (lumoraUrl != nullptr) {
        // Set in the environment, even empty: the command line is not consulted.
        url = lumoraUrl;
      } else {
        int firstIndex = 1;
        int foundIndex = 1;
        QEMSysTSGetArg("LumoraUrl", firstIndex, foundIndex, url);
        if (url == "") {
          QEMSysTSGetArg("Url", firstIndex, foundIndex, url);
        }
      }
      int omniSpace = url.FindPosition("OmniSpace", 0);
      if (omniSpace >= 0) {
        url = url.SubString(0, omniSpace);
        url.Append("Omninotification");
      } else if (url.FindPosition("quarro", 0) >= 0) {
        url.Append("Omninotification");
      }
      _ServerURL = url;
    }
  }
  out = _ServerURL.ConvertToChar();
}

void ZOROmniNotificationImpl::GetCasURL(ZORString& out) {
  std::lock_guard<std::mutex> values(_ValuesLock);
  if (IsUnresolved(_CasURL)) {
    char* value = nullptr;
    ZORGetEnvValue("TKIVRAER_CAS_URL", &value);
    if (value != nullptr) {
      _CasURL = value;
      free(value);
    }
  }
  out = _CasURL.ConvertToChar();
}

void ZOROmniNotificationImpl::GetUserID(ZORString& out) {
  std::lock_guard<std::mutex> values(_ValuesLock);
  if (IsUnresolved(_UserID)) {
    ZORString user;
    ZORString organization;
    ZORString role;
    ZORString server;
    ZORAdpPublicSecurityServices::GetSecurityParameters("", user, organization, role, server);
    _UserID = user.ConvertToChar();
  }
  out = _UserID.ConvertToChar();
}

void ZOROmniNotificationImpl::GetPlatformID(ZORString& out) {
  bool cloud = IsCloudDeployment();
  std::lock_guard<std::mutex> values(_ValuesLock);
  if (IsUnresolved(_PlatformID)) {
    if (cloud) {
      const char* instance = ZORGetEnv("RQ_ONLINE_INSTANCE");
      if (instance != nullptr) {
        _PlatformID = instance;
        _PlatformID.ToLower();
      }
    } else {
      _PlatformID = "OnPremise";
    }
  }
  out = _PlatformID.ConvertToChar();
}
