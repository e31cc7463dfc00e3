// One subscription request to the notification service's REST endpoint.
#pragma once

#include "system/ZORListValZORString.h"
#include "system/ZORString.h"
#include "win/ZORWinTypes.h"

// Posts the subscription document for `token` to `requestURL`: `action` is "subscribe" or
// "unsubscribe"; `users` empty means `user` alone. Returns S_OK when the post succeeded and a
// response text came back (and prints the trace line), E_FAIL otherwise. A request URL with a
// query, a fragment or user information fails before anything is sent, and so does one whose
// token, platform identifier or users (`user` for an empty list) are not all valid UTF-8. Takes no
// lock and touches no notifier state.
HRESULT SendSubscriptionRequest(const char* requestURL, const char* action, const char* token,
                                const char* platformID, ZORListValZORString users, ZORString user);
