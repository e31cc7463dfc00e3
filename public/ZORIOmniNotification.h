// ZORIOmniNotification: live notifications and notification subscriptions for the platform's
// online notification service.
//
// A client registers a callback under a notification key; the first registration connects to
// the notification server, and from then on every notification that arrives with that key is
// handed to the callback with its payload. Removing the last callback closes the connection.
// Subscribe and Unsubscribe ask the service's REST endpoint to subscribe or unsubscribe users
// to a notification token.
//
// Get the interface from ZOROmniNotificationServices::GetOmniNotifierInstance() (see
// ZOROmniNotificationServices.h) or by QueryInterface(IID_ZORIOmniNotification, ...) on a
// notifier. Release what you get.
//
// Threads: every operation may be called from any thread. Callbacks run on the notification
// library's thread, never with a lock of the module held, so a callback may itself register or
// remove callbacks. See UnregisterCallback for what its return guarantees.
//
// Process exit: when the process begins to exit (main returns, exit() is called), callbacks stop
// being called. The module installs an exit handler at its first registration; it runs before
// the host's static objects that existed by then are destroyed, and waits up to 2 s for a
// callback that is running at that moment.
//
// Unloading: the module closes its connections and forgets every callback without calling it.
// A callback still running then, past the notification library's bounded wait, may go on: the
// code it returns into lives in the module's companion library ZOROmniNotificationDispatch,
// which stays loaded once loaded. The module says so on standard error.
#pragma once

#include "ZOROmniNotificationExport.h"
#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORMetaClass.h"
#include "system/ZORListValZORString.h"
#include "win/ZORWinTypes.h"

// Called with a notification's payload and its key. Both texts belong to the module and are
// valid only while the callback runs.
typedef void (*NotificationCallback)(const char* payload, const char* key);

// {A3FCAD77-D309-475F-94C7-0FFBA84AB85D}
extern ExportedByZOROmniNotification GUID IID_ZORIOmniNotification;

class ExportedByZOROmniNotification ZORIOmniNotification : public ZORBaseUnknown {
 public:
  ZORIOmniNotification();
  ZORIOmniNotification(const ZORIOmniNotification& other);
  ZORIOmniNotification(ZORIOmniNotification&& other);
  ~ZORIOmniNotification() override;
  ZORIOmniNotification& operator=(const ZORIOmniNotification& other);
  ZORIOmniNotification& operator=(ZORIOmniNotification&& other);

  // The interface's meta-class, built and entered in the dictionary on the first call.
  static ZORMetaClass* MetaObject();
  // IID_ZORIOmniNotification.
  static const GUID& ClassId();
  // "ZORIOmniNotification".
  static const char* ClassName();

  // Registers `callback` under `key` (the key is copied), connecting to the notification server
  // first when the notifier is not connected.
  // Returns 0 when registered; 1 when `key` already has a callback (that one stays, the new one
  // is not stored); -1 when the key or the callback is null or the notifier could not connect.
  virtual int RegisterCallback(const char* key, NotificationCallback callback) = 0;

  // Removes the callback registered under `key`. When no callback remains, the notifier closes
  // its connection. Returns 0 when removed, 1 when `key` had none, -1 when `key` is null.
  //
  // Once it has returned, no new call of the removed callback begins, ever. A call of it that is
  // already running on another thread is waited for, up to the bound that the environment
  // variable ZOR_NOTIFIER_UNREGISTER_WAIT_MS gives in milliseconds (digits only, 1 to
  // 2147483647; anything else, or unset, gives 2000). Past the bound UnregisterCallback returns
  // anyway, with that call still running, and writes one warning line naming the key to standard
  // error. Called from inside a callback, it never waits. So a host may call it while holding a
  // lock that its callback needs: the call returns after the bound at the latest (closing the
  // connection, when this was the last callback, may add the notification library's own bounded
  // wait for the same call).
  virtual int UnregisterCallback(const char* key) = 0;

  // Asks the service to subscribe `users` (the current user when the list is empty) to the
  // notification `token`. Returns S_OK when the service answered, E_FAIL otherwise (a null
  // token, no server, a refused request, no answer). Blocks until the service answers or the
  // HTTP client's timeout passes.
  virtual HRESULT Subscribe(const char* token, ZORListValZORString users) = 0;

  // As Subscribe, unsubscribing.
  virtual HRESULT Unsubscribe(const char* token, ZORListValZORString users) = 0;

 private:
  static ZORMetaClass* meta_object;
  // Frees the meta-class when the module is unloaded, once its dictionary entries have gone.
  friend void ZORReleaseInterfaceMetaClassAtUnload();
};
