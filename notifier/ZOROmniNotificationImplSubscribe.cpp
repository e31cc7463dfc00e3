#include "SendSubscriptionRequest.h"
#include "ZOROmniNotificationImpl.h"

namespace {

// Subscribe and Unsubscribe differ only in the action word of the request. The resolved values
// go into the request as they are: an empty server URL gives the bare "/api/notify".
HRESULT RequestForToken(ZOROmniNotificationImpl& notifier, const char* action, const char* token,
                        const ZORListValZORString& users) {
  if (token == nullptr) return E_FAIL;
  try {
    ZORString serverURL;
    notifier.GetServerURL(serverURL);
    const ZORString requestURL = serverURL + "/api/notify";
    ZORString platformID;
    notifier.GetPlatformID(platformID);
    ZORString user;
    notifier.GetUserID(user);
    return SendSubscriptionRequest(requestURL.ConvertToChar(), action, token,
                                   platformID.ConvertToChar(), users, user);
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

HRESULT ZOROmniNotificationImpl::Subscribe(const char* token, ZORListValZORString users) {
  return RequestForToken(*this, "subscribe", token, users);
}

HRESULT ZOROmniNotificationImpl::Unsubscribe(const char* token, ZORListValZORString users) {
  return RequestForToken(*this, "unsubscribe", token, users);
}
