// What the subscription tests, unit and integration alike, need to drive a notifier.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZOROmniNotificationImpl.h"
#include "system/ZORListValZORString.h"
#include "system/ZORString.h"

// The line a successful request prints, with the server's answer.
inline std::string TraceLine(const std::string& response) {
  return "=============> QMDriveSyncCoreOmniNotifMessenger : Send message (" + response + ")\n";
}

// A platform list holding `texts`, in order.
inline ZORListValZORString List(const std::vector<std::string>& texts) {
  ZORListValZORString list;
  for (const std::string& text : texts) list.Append(ZORString(text.c_str()));
  return list;
}

// A notifier released, not deleted, when the test is done with it.
struct ReleaseNotifier {
  void operator()(ZOROmniNotificationImpl* notifier) const { notifier->Release(); }
};
using NotifierPtr = std::unique_ptr<ZOROmniNotificationImpl, ReleaseNotifier>;
