// The notifier's connection and its callback operations.
//
// _ConnectionLock is held from the handle's creation through storing the callback in
// RegisterCallback, and across the removal and the teardown in UnregisterCallback, so that a
// registration and a removal through the same notifier cannot interleave (a removal that
// empties the registry would otherwise close a connection that a concurrent registration has
// just relied on). The registry's lock and _ValuesLock are taken only after it. No lock is held
// while UnregisterCallback waits, bounded, for running calls of the removed callback.

#include "ZOROmniNotificationImpl.h"

#include <chrono>
#include <cstdint>
#include <set>

#include "CallbackRegistry.h"

namespace {

// Every notifier alive, so that the module's unload can close their connections. Both are
// first touched by the unload closer's constructor (CloseAllConnections at load), so they are
// destroyed after it; allocating them instead would lose them at every unload.
std::mutex& LiveNotifiersLock() {
  static std::mutex lock;
  return lock;
}

std::set<ZOROmniNotificationImpl*>& LiveNotifiers() {
  static std::set<ZOROmniNotificationImpl*> notifiers;
  return notifiers;
}

}  // namespace

ZOROmniNotificationImpl::ZOROmniNotificationImpl()
    : ZORIOmniNotification(),
      _pNotifApi(nullptr),
      _ServerURL(static_cast<const char*>(nullptr)),
      _CasURL(static_cast<const char*>(nullptr)),
      _UserID(static_cast<const char*>(nullptr)),
      _PlatformID(static_cast<const char*>(nullptr)) {
  std::lock_guard<std::mutex> live(LiveNotifiersLock());
  LiveNotifiers().insert(this);
}

// The handle is released without a disconnect (the library closes a connection that is still
// open); the registry's entries stay.
ZOROmniNotificationImpl::~ZOROmniNotificationImpl() {
  {
    std::lock_guard<std::mutex> live(LiveNotifiersLock());
    LiveNotifiers().erase(this);
  }
  std::lock_guard<std::mutex> connection(_ConnectionLock);
  if (_pNotifApi != nullptr) {
    QEMOmniNotifApiDestroy(&_pNotifApi);
  }
}

int ZOROmniNotificationImpl::RegisterCallback(const char* key, NotificationCallback callback) {
  // A null callback could never be called: refuse it as a null key is refused.
  if (key == nullptr || callback == nullptr) {
    return -1;
  }
  try {
    ZORString serverURL;
    ZORString casURL;
    ZORString platformID;
    ZORString user;
    GetServerURL(serverURL);
    GetCasURL(casURL);
    GetPlatformID(platformID);
    GetUserID(user);

    std::lock_guard<std::mutex> connection(_ConnectionLock);
    // Called every time: the library keeps a handle the field already holds.
    QEMOmniNotifApiCreate(&_pNotifApi);
    if (_pNotifApi != nullptr && QEMOmniNotifApiIsConnected(_pNotifApi) == -1) {
      QEMOmniNotifApiOnNotifySystem(_pNotifApi, &OnSystemNotification, nullptr);
      QEMOmniNotifApiConnect(_pNotifApi, serverURL.ConvertToChar(), casURL.ConvertToChar(),
                             user.ConvertToChar(), platformID.ConvertToChar(), nullptr, "en");
    }
    // Asked with whatever the field holds now, null included.
    if (QEMOmniNotifApiIsConnected(_pNotifApi) != 0) {
      return -1;
    }
    return AddCallback(ZORUnicodeString(key), callback);
  } catch (...) {
    // Out of memory while copying a text or storing the entry: nothing was stored.
    return -1;
  }
}

int ZOROmniNotificationImpl::UnregisterCallback(const char* key) {
  if (key == nullptr) {
    return -1;
  }
  try {
    const auto since = std::chrono::steady_clock::now();
    ZORUnicodeString keyText(key);
    NotificationCallbackRegistry::Removal removal;
    int result;
    {
      std::lock_guard<std::mutex> connection(_ConnectionLock);
      uint32_t remaining = 0;
      result = RemoveCallback(keyText, remaining, removal);
      // Closed also when this removal found nothing: an empty registry needs no connection.
      if (remaining == 0 && _pNotifApi != nullptr) {
        QEMOmniNotifApiDisconnect(_pNotifApi);
        if (_pNotifApi != nullptr) {
          QEMOmniNotifApiDestroy(&_pNotifApi);
        }
      }
    }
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
  // The live list's lock is held throughout, so a notifier being destroyed meanwhile waits
  // before it goes.
  std::lock_guard<std::mutex> live(LiveNotifiersLock());
  for (ZOROmniNotificationImpl* notifier : LiveNotifiers()) {
    std::lock_guard<std::mutex> connection(notifier->_ConnectionLock);
    if (notifier->_pNotifApi != nullptr) {
      QEMOmniNotifApiDestroy(&notifier->_pNotifApi);
    }
  }
}
