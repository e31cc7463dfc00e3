// ZOROmniNotificationImpl: the notifier behind ZORIOmniNotification.
//
// Each notifier caches the four endpoint values it resolves. The connection, like the callback
// registry, is the module's: one handle of the notification-client library for the whole
// process, whatever the number of notifiers, so that each notification reaches each callback
// once. The first registration through any notifier opens it, with that notifier's values; the
// removal through any notifier that leaves the registry empty closes it. A notifier that goes
// away leaves the callbacks registered through it, and the connection they need, in place.
//
// Locks: _ValuesLock guards a notifier's four cached values; the module's _ConnectionLock
// guards the module's handle and the state of the registrations in progress
// (ZOROmniNotificationImpl.cpp). Neither is held while a callback runs or while the library
// connects or closes, and the registry's own lock is taken only briefly, after them when both
// are held.
#pragma once

#include "ZORIOmniNotification.h"
#include "ZORMutex.h"
#include "notifapi/QEMOmniNotifApi.h"
#include "objectmodel/ZORMetaClass.h"
#include "system/ZORListValZORString.h"
#include "system/ZORString.h"
#include "system/ZORUnicodeString.h"

class ZOROmniNotificationImpl : public ZORIOmniNotification {
 public:
  ZOROmniNotificationImpl();
  ~ZOROmniNotificationImpl() override;
  ZOROmniNotificationImpl(const ZOROmniNotificationImpl&) = delete;
  ZOROmniNotificationImpl& operator=(const ZOROmniNotificationImpl&) = delete;

  // The implementation's meta-class (notifier/ZOROmniNotificationImplMeta.cpp).
  static ZORMetaClass* MetaObject();
  ZORMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;

  // Connection and callbacks (notifier/ZOROmniNotificationImpl.cpp).
  int RegisterCallback(const char* key, NotificationCallback callback) override;
  int UnregisterCallback(const char* key) override;

  // Subscription requests (notifier/ZOROmniNotificationImplSubscribe.cpp).
  HRESULT Subscribe(const char* token, ZORListValZORString users) override;
  HRESULT Unsubscribe(const char* token, ZORListValZORString users) override;

  // Endpoint and identity resolution (notifier/ZOROmniNotificationImplResolvers.cpp). Each
  // fills `out` with its cached value, looking it up while the cache is empty.
  void GetServerURL(ZORString& out);
  void GetCasURL(ZORString& out);
  void GetUserID(ZORString& out);
  void GetPlatformID(ZORString& out);

  // Takes the module's handle and has the dispatch library destroy it, for the module's unload:
  // no connection of the notification library outlives the module.
  static void CloseAllConnections();

 private:
  // The module's handle when the registry is empty and no registration is in progress, taken
  // out of _pNotifApi and disconnected, for destroying it without the lock; else null.
  static QEMOmniNotifApiHandle TakeHandleIfUnused() ZOR_REQUIRES(_ConnectionLock);
  // Destroys `handle`, if any, with no lock held.
  static void Destroy(QEMOmniNotifApiHandle handle);

  zor::Mutex _ValuesLock ZOR_ACQUIRED_AFTER(_ConnectionLock);

  ZORUnicodeString _ServerURL ZOR_GUARDED_BY(_ValuesLock);
  ZORUnicodeString _CasURL ZOR_GUARDED_BY(_ValuesLock);
  ZORUnicodeString _UserID ZOR_GUARDED_BY(_ValuesLock);
  ZORUnicodeString _PlatformID ZOR_GUARDED_BY(_ValuesLock);

  // The module's connection, shared by every notifier. Constant-initialised: they exist before
  // any static object that may use them and are never destroyed before it.
  static zor::Mutex _ConnectionLock;
  // The module's handle; null while the module holds none. Create and Destroy fill and clear it.
  static QEMOmniNotifApiHandle _pNotifApi ZOR_GUARDED_BY(_ConnectionLock);
  // Registrations, through any notifier, between their Create and their end, and whether a
  // removal that emptied the registry meanwhile left the close to them.
  static int _RegistrationsInProgress ZOR_GUARDED_BY(_ConnectionLock);
  static bool _CloseLeftToRegistrations ZOR_GUARDED_BY(_ConnectionLock);
};
