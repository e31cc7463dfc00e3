// ZOROmniNotificationImpl: the notifier behind ZORIOmniNotification.
//
// Each notifier owns one handle of the notification-client library, and so its own
// connection, and caches the four endpoint values it resolves. All notifiers share the
// module's one callback registry.
//
// Locks: _ValuesLock guards the four cached values; _ConnectionLock guards _pNotifApi and the
// state of the registrations in progress (ZOROmniNotificationImpl.cpp). Neither is held while a
// callback runs or while the library connects or closes, and the registry's own lock is taken
// only briefly, after them when both are held.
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

  // The implementation's meta-class (integration/).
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

  // Takes the handle of every notifier still alive and has the dispatch library destroy them,
  // for the module's unload: no connection of the notification library outlives the module.
  static void CloseAllConnections();

 private:
  // Takes the handle out of _pNotifApi (under the lock) for closing it without the lock.
  QEMOmniNotifApiHandle TakeHandle() ZOR_EXCLUDES(_ConnectionLock);
  // Disconnects and destroys `handle`, if any, with no lock held.
  static void Close(QEMOmniNotifApiHandle handle);

  zor::Mutex _ValuesLock;
  zor::Mutex _ConnectionLock;

  QEMOmniNotifApiHandle _pNotifApi ZOR_GUARDED_BY(_ConnectionLock);
  ZORUnicodeString _ServerURL ZOR_GUARDED_BY(_ValuesLock);
  ZORUnicodeString _CasURL ZOR_GUARDED_BY(_ValuesLock);
  ZORUnicodeString _UserID ZOR_GUARDED_BY(_ValuesLock);
  ZORUnicodeString _PlatformID ZOR_GUARDED_BY(_ValuesLock);
  // Registrations between their Create and their end, and whether a removal that emptied the
  // registry meanwhile left the close to them.
  int _RegistrationsInProgress ZOR_GUARDED_BY(_ConnectionLock) = 0;
  bool _CloseLeftToRegistrations ZOR_GUARDED_BY(_ConnectionLock) = false;
};
