// ZOROmniNotificationServices: the process-wide notifier.
//
//   ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
//   if (notifier) {
//     notifier->RegisterCallback("my.key", &OnMyKey);
//     ...
//     notifier->UnregisterCallback("my.key");
//     notifier->Release();
//   }
#pragma once

#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationExport.h"

class ExportedByZOROmniNotification ZOROmniNotificationServices {
 public:
  ZOROmniNotificationServices();
  // Gives up the process-wide notifier, if one is held: the next GetOmniNotifierInstance()
  // makes a new one. Clients that still hold the former one keep it until they release it.
  virtual ~ZOROmniNotificationServices();

  // The process-wide notifier, with one reference for the caller to Release; made on the first
  // call. Null when it cannot be made (the next call tries again). Safe to call from several
  // threads at once.
  static ZORIOmniNotification* GetOmniNotifierInstance();

 private:
  static ZORIOmniNotification* _pNotifierInstance;
};

// Marks the module as a platform component. Returns 1.
extern "C" ExportedByZOROmniNotification int HALVERN_KPA2_INTERNAL_ZOROmniNotification();
