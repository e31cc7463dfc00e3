// The notifier's connection and its callback operations.
//
// _ConnectionLock guards _pNotifApi, the count of registrations in progress and the close that
// a removal left to them. It is held only for short sections: never across Connect (which may
// wait for a server up to the connect timeout), nor across closing a connection (which may wait,
// bounded, for a callback in flight), so an unrelated removal or a destruction never waits
// behind a registration that is connecting.
//
// A registration and a removal must still not interleave so as to close a connection that the
// registration relies on. From its Create until it has stored its callback (or failed), a
// registration counts as in progress, and while one is, no removal closes or destroys the handle:
// a removal that empties the registry then leaves the close to the last registration in
// progress, which closes the connection when it ends with the registry still empty (it stored
// nothing). A registration stores its callback under the lock, after the second IsConnected, and
// a removal checks that the registry is still empty under the lock before it takes the handle
// to close it, so neither sees the other half done. The registry's lock and _ValuesLock are
// taken only after _ConnectionLock. No lock is held while UnregisterCallback waits, bounded, for
// running calls of the removed callback.

#include "ZOROmniNotificationImpl.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "CallbackRegistry.h"

namespace {

// Every notifier alive, so that the module's unload can close their connections.
struct LiveNotifierList {
  zor::Mutex lock;
  std::set<ZOROmniNotificationImpl*> notifiers ZOR_GUARDED_BY(lock);
};

// First touched by the unload closer's constructor (CloseAllConnections at load), so destroyed
// after it; allocating it instead would lose it at every unload.
LiveNotifierList& LiveNotifiers() {
  static LiveNotifierList list;
  return list;
}

}  // namespace

ZOROmniNotificationImpl::ZOROmniNotificationImpl()
    : ZORIOmniNotification(),
      _pNotifApi(nullptr),
      _ServerURL(static_cast<const char*>(nullptr)),
      _CasURL(static_cast<const char*>(nullptr)),
      _UserID(static_cast<const char*>(nullptr)),
      _PlatformID(static_cast<const char*>(nullptr)) {
  LiveNotifierList& live = LiveNotifiers();
  zor::Lock hold(live.lock);
  live.notifiers.insert(this);
}

// The handle is released without a disconnect (the library closes a connection that is still
// open); the registry's entries stay. No registration is in progress: each holds a reference.
ZOROmniNotificationImpl::~ZOROmniNotificationImpl() {
  {
    LiveNotifierList& live = LiveNotifiers();
    zor::Lock hold(live.lock);
    live.notifiers.erase(this);
  }
  QEMOmniNotifApiHandle handle = TakeHandle();
  if (handle != nullptr) {
    QEMOmniNotifApiDestroy(&handle);
  }
}

QEMOmniNotifApiHandle ZOROmniNotificationImpl::TakeHandle() {
  zor::Lock connection(_ConnectionLock);
  QEMOmniNotifApiHandle handle = _pNotifApi;
  _pNotifApi = nullptr;
  return handle;
}

void ZOROmniNotificationImpl::Close(QEMOmniNotifApiHandle handle) {
  if (handle == nullptr) {
    return;
  }
  QEMOmniNotifApiDisconnect(handle);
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
    // Called every time: the library keeps a handle the field already holds.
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
    // No lock held: Connect may wait for the server up to the connect timeout.
    QEMOmniNotifApiOnNotifySystem(handle, &OnSystemNotification, nullptr);
    QEMOmniNotifApiConnect(handle, serverURL.ConvertToChar(), casURL.ConvertToChar(),
                           user.ConvertToChar(), platformID.ConvertToChar(), nullptr, "en");
  }

  int result = -1;
  QEMOmniNotifApiHandle closing = nullptr;
  {
    zor::Lock connection(_ConnectionLock);
    // Asked with whatever the field holds now (the same handle, null included).
    if (QEMOmniNotifApiIsConnected(_pNotifApi) == 0) {
      try {
        result = AddCallback(ZORUnicodeString(key), callback);
      } catch (...) {
        // Out of memory while copying the key or storing the entry: nothing was stored.
        result = -1;
      }
    }
    if (--_RegistrationsInProgress == 0 && _CloseLeftToRegistrations) {
      _CloseLeftToRegistrations = false;
      if (CallbackRegistry.Size() == 0) {
        closing = _pNotifApi;
        _pNotifApi = nullptr;
      }
    }
  }
  Close(closing);
  return result;
}

int ZOROmniNotificationImpl::UnregisterCallback(const char* key) {
  if (key == nullptr) {
    return -1;
  }
  try {
    const auto since = std::chrono::steady_clock::now();
    ZORUnicodeString keyText(key);
    NotificationCallbackRegistry::Removal removal;
    uint32_t remaining = 0;
    const int result = RemoveCallback(keyText, remaining, removal);
    // Closed also when this removal found nothing: an empty registry needs no connection. Only
    // an emptied registry needs the connection's lock.
    QEMOmniNotifApiHandle closing = nullptr;
    if (remaining == 0) {
      zor::Lock connection(_ConnectionLock);
      if (_pNotifApi != nullptr) {
        if (_RegistrationsInProgress > 0) {
          _CloseLeftToRegistrations = true;
        } else if (CallbackRegistry.Size() == 0) {
          closing = _pNotifApi;
          _pNotifApi = nullptr;
        }
      }
    }
    Close(closing);
    // With every lock released, so that a running call of the removed callback may itself
    // register or remove callbacks through this notifier. Bounded: the caller may hold a lock
    // of its own that the running call needs.
    WaitForRemovedCallback(removal, key, since);
    return result;
  } catch (...) {
    return -1;
  }
}

void ZOROmniNotificationImpl::CloseAllConnections() {
  std::vector<QEMOmniNotifApiHandle> handles;
  {
    // The live list's lock is held throughout, so a notifier being destroyed meanwhile waits
    // before it goes.
    LiveNotifierList& live = LiveNotifiers();
    zor::Lock hold(live.lock);
    for (ZOROmniNotificationImpl* notifier : live.notifiers) {
      zor::Lock connection(notifier->_ConnectionLock);
      if (notifier->_RegistrationsInProgress > 0) {
        // A registration is connecting on this handle (a host unloading the module while it
        // still calls it): its Connect is cut short, the handle is left to it.
        if (notifier->_pNotifApi != nullptr) {
          QEMOmniNotifApiDisconnect(notifier->_pNotifApi);
        }
        continue;
      }
      if (notifier->_pNotifApi != nullptr) {
        try {
          handles.push_back(notifier->_pNotifApi);
          notifier->_pNotifApi = nullptr;
        } catch (...) {
          // Out of memory: the notifier keeps its handle and destroys it when it goes.
        }
      }
    }
  }
  // The dispatch library destroys them where it is safe to (CallbackRegistry.h).
  DestroyConnectionsAtUnload(handles.data(), handles.size());
}
