#include "SendSubscriptionRequest.h"
#include "ZOROmniNotificationImpl.h"

// Placeholder until the subscription requests land.
HRESULT ZOROmniNotificationImpl::Subscribe(const char*, ZORListValZORString) { return E_FAIL; }
HRESULT ZOROmniNotificationImpl::Unsubscribe(const char*, ZORListValZORString) { return E_FAIL; }
