// The module's connection and the notifiers' callback operations.
//
// One connection for the process. Every notifier registers into the module's one registry and
// the library calls the module's one handler, so a second connection would hand each
// notification to each callback a second time. The connection therefore follows the registry,
// not the notifiers: opened by a registration when the module holds no connection that is up,
// closed when the registry is left empty, whichever notifier the registration or the removal
// goes through. A notifier that goes away leaves it alone, unless nothing needs it any more.
//
// _ConnectionLock guards the module's handle, the count of registrations in progress and the
// close that a removal left to them. It is held only for short sections: never across Connect
// (which may wait for a server up to the connect timeout), nor across destroying the handle
// (which may wait, bounded, for a callback in flight), so an unrelated removal or a destruction
// never waits behind a registration that is connecting. A connection being closed is
// disconnected under it (which waits for no callback), so that two are never up at once.
//
// A registration and a removal must still not interleave so as to close the connection that
// the registration relies on. From its Create until it has stored its callback (or failed), a
// registration counts as in progress, and while one is, no removal closes or destroys the
// handle: a removal that empties the registry then leaves the close to the last registration in
// progress, which closes the connection when it ends with the registry still empty (it stored
// nothing). A registration stores its callback under the lock, after the second IsConnected, and
// a removal checks that the registry is still empty under the lock before it takes the handle
// to close it, so neither sees the other half done. The registry's lock and _ValuesLock are
// taken only after _ConnectionLock. No lock is held while UnregisterCallback waits, bounded, for
// running calls of the removed callback.

#include "ZOROmniNotificationImpl.h"

#include <cstdint>

#include "ZOROmniNotificationDispatch.h"

zor::Mutex ZOROmniNotificationImpl::_ConnectionLock;
QEMOmniNotifApiHandle ZOROmniNotificationImpl::_pNotifApi = nullptr;
int ZOROmniNotificationImpl::_RegistrationsInProgress = 0;
bool ZOROmniNotificationImpl::_CloseLeftToRegistrations = false;

ZOROmniNotificationImpl::ZOROmniNotificationImpl()
    : ZORIOmniNotification(),
      _ServerURL(static_cast<const char*>(nullptr)),
      _CasURL(static_cast<const char*>(nullptr)),
      _UserID(static_cast<const char*>(nullptr)),
      _PlatformID(static_cast<const char*>(nullptr)) {}

// The callbacks registered through this notifier stay registered, and the connection stays for
// them. Only a connection that no callback needs is closed (one that a failed registration
// left for the next attempt): no notifier would be left to close it otherwise.
ZOROmniNotificationImpl::~ZOROmniNotificationImpl() {
  QEMOmniNotifApiHandle closing = nullptr;
  {
    zor::Lock connection(_ConnectionLock);
    closing = TakeHandleIfUnused();
  }
  Destroy(closing);
}

QEMOmniNotifApiHandle ZOROmniNotificationImpl::TakeHandleIfUnused() {
  if (_pNotifApi == nullptr || _RegistrationsInProgress > 0 || ZORDispatchCallbackCount() != 0) {
    return nullptr;
  }
  QEMOmniNotifApiHandle handle = _pNotifApi;
  _pNotifApi = nullptr;
  // Disconnected before the lock goes, so that it is never up beside the new connection of a
  // registration that comes next: both would hand a notification to its callback. Disconnect
  // waits for no callback and ends within a bounded time; the destruction, which may wait for a
  // callback in flight, is left until the lock has gone.
  QEMOmniNotifApiDisconnect(handle);
  return handle;
}

void ZOROmniNotificationImpl::Destroy(QEMOmniNotifApiHandle handle) {
  if (handle == nullptr) {
    return;
  }
  QEMOmniNotifApiDestroy(&handle);
}

int ZOROmniNotificationImpl::RegisterCallback(const char* key, NotificationCallback callback) {
  // A null callback could never be called: refuse it as a null key is refused.
  if (key == nullptr || callback == nullptr) {
    return -1;
  }
  ZORString serverURL;
  ZORString casURL;
  ZORString platformID;
  ZORString user;
  QEMOmniNotifApiHandle handle = nullptr;
  bool connect = false;
  try {
    GetServerURL(serverURL);
    GetCasURL(casURL);
    GetPlatformID(platformID);
    GetUserID(user);

    zor::Lock connection(_ConnectionLock);
    // Called every time: the library keeps a handle the module already holds. Connected or
    // not, it is the module's one connection, whichever notifier opened it.
    QEMOmniNotifApiCreate(&_pNotifApi);
    handle = _pNotifApi;
    connect = handle != nullptr && QEMOmniNotifApiIsConnected(handle) == -1;
    // From here until it ends, no removal closes or destroys the handle.
    ++_RegistrationsInProgress;
  } catch (...) {
    // Out of memory while resolving a value: nothing was stored, nothing is in progress.
    return -1;
  }

  if (connect) {
    // No lock held: Connect may wait for the server up to the connect timeout. With this
    // notifier's values: the connection is opened (or opened anew) by this registration.
    QEMOmniNotifApiOnNotifySystem(handle, &ZORDispatchOnSystemNotification, nullptr);
    QEMOmniNotifApiConnect(handle, serverURL.ConvertToChar(), casURL.ConvertToChar(),
                           user.ConvertToChar(), platformID.ConvertToChar(), nullptr, "en");
  }

  int result = -1;
  QEMOmniNotifApiHandle closing = nullptr;
  {
    zor::Lock connection(_ConnectionLock);
    // Asked with whatever the field holds now (the same handle, null included).
    if (QEMOmniNotifApiIsConnected(_pNotifApi) == 0) {
      // -1 when out of memory while copying the key or storing the entry: nothing was stored.
      result = ZORDispatchAddCallback(key, callback);
    }
    if (--_RegistrationsInProgress == 0 && _CloseLeftToRegistrations) {
      _CloseLeftToRegistrations = false;
      closing = TakeHandleIfUnused();
    }
  }
  Destroy(closing);
  return result;
}

int ZOROmniNotificationImpl::UnregisterCallback(const char* key) {
  if (key == nullptr) {
    return -1;
  }
  ZORDispatchRemoval* removal = nullptr;
  uint32_t remaining = 0;
  int result = ZORDispatchRemoveCallback(key, &remaining, &removal);
  if (result < 0) {
    // Out of memory before anything was removed.
    return -1;
  }
  try {
    // Closed also when this removal found nothing: an empty registry needs no connection,
    // whichever notifier the callbacks were registered through. Only an emptied registry needs
    // the connection's lock.
    QEMOmniNotifApiHandle closing = nullptr;
    if (remaining == 0) {
      zor::Lock connection(_ConnectionLock);
      if (_pNotifApi != nullptr && _RegistrationsInProgress > 0) {
        _CloseLeftToRegistrations = true;
      } else {
        closing = TakeHandleIfUnused();
      }
    }
    Destroy(closing);
  } catch (...) {
    result = -1;
  }
  // With every lock released, so that a running call of the removed callback may itself
  // register or remove callbacks through this notifier. Bounded, from the removal: the caller
  // may hold a lock of its own that the running call needs.
  ZORDispatchWaitForRemovedCallback(removal, key);
  return result;
}

void ZOROmniNotificationImpl::CloseAllConnections() {
  QEMOmniNotifApiHandle handle = nullptr;
  {
    zor::Lock connection(_ConnectionLock);
    if (_RegistrationsInProgress > 0) {
      // A registration is connecting on the handle (a host unloading the module while it still
      // calls it): its Connect is cut short, the handle is left to it.
      if (_pNotifApi != nullptr) {
        QEMOmniNotifApiDisconnect(_pNotifApi);
      }
      return;
    }
    handle = _pNotifApi;
    _pNotifApi = nullptr;
  }
  // The dispatch library destroys it where it is safe to (ZOROmniNotificationDispatch.h).
  ZORDispatchDestroyConnectionsAtUnload(&handle, handle != nullptr ? 1 : 0);
}
