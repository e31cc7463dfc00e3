// Endpoint and identity resolution: the notification server's URL, the CAS URL, the user and
// the platform instance identifier, each looked up while its cached value is empty, by the
// rules of EndpointResolution.h.
//
// Each resolver holds _ValuesLock while it tests, fills and reads its field; the lookups behind
// it (environment, command line, security service) return promptly and never call back.

#include "EndpointResolution.h"
#include "ZOROmniNotificationImpl.h"

namespace {

const zor::resolution::Sources& Platform() {
  static const zor::resolution::Sources sources = zor::resolution::PlatformSources();
  return sources;
}

// Decided afresh on every call, before the cache is looked at.
bool IsCloudDeployment() {
  return zor::resolution::DeploymentMode(Platform()).cloud;
}

// An empty field means "not resolved yet".
bool IsUnresolved(const ZORUnicodeString& field) {
  return field == static_cast<const char*>(nullptr);
}

}  // namespace

void ZOROmniNotificationImpl::GetServerURL(ZORString& out) {
  const bool cloud = IsCloudDeployment();
  zor::Lock values(_ValuesLock);
  if (IsUnresolved(_ServerURL)) {
    _ServerURL = zor::resolution::ServerURL(cloud, Platform()).value.c_str();
  }
  out = _ServerURL.ConvertToChar();
}

void ZOROmniNotificationImpl::GetCasURL(ZORString& out) {
  zor::Lock values(_ValuesLock);
  if (IsUnresolved(_CasURL)) {
    _CasURL = zor::resolution::CasURL(Platform()).value.c_str();
  }
  out = _CasURL.ConvertToChar();
}

void ZOROmniNotificationImpl::GetUserID(ZORString& out) {
  zor::Lock values(_ValuesLock);
  if (IsUnresolved(_UserID)) {
    _UserID = zor::resolution::User(Platform()).value.c_str();
  }
  out = _UserID.ConvertToChar();
}

void ZOROmniNotificationImpl::GetPlatformID(ZORString& out) {
  const bool cloud = IsCloudDeployment();
  zor::Lock values(_ValuesLock);
  if (IsUnresolved(_PlatformID)) {
    _PlatformID = zor::resolution::PlatformID(cloud, Platform()).value.c_str();
  }
  out = _PlatformID.ConvertToChar();
}
