#include "ZOROmniNotificationServices.h"

#include <mutex>

#include "ZOROmniNotificationImpl.h"

ZORIOmniNotification* ZOROmniNotificationServices::_pNotifierInstance = nullptr;

namespace {

// Components may ask for the notifier on several threads during start-up; they must all get
// the same one. Constant-initialised, so it is destroyed after every other static of the module
// and a services object destroyed late (the unload closer's) still finds it; an allocated one
// would be lost at every unload.
std::mutex AccessLockInstance;

std::mutex& AccessLock() {
  return AccessLockInstance;
}

}  // namespace

ZOROmniNotificationServices::ZOROmniNotificationServices() = default;

ZOROmniNotificationServices::~ZOROmniNotificationServices() {
  ZORIOmniNotification* released = nullptr;
  {
    std::lock_guard<std::mutex> lock(AccessLock());
    released = _pNotifierInstance;
    _pNotifierInstance = nullptr;
  }
  // Released outside the lock: the last release tears the connection down, and a callback
  // running meanwhile may itself be asking for the notifier.
  if (released) {
    released->Release();
  }
}

ZORIOmniNotification* ZOROmniNotificationServices::GetOmniNotifierInstance() {
  std::lock_guard<std::mutex> lock(AccessLock());
  if (!_pNotifierInstance) {
    ZOROmniNotificationImpl* notifier = nullptr;
    try {
      notifier = new ZOROmniNotificationImpl();
    } catch (...) {
      notifier = nullptr;
    }
    if (!notifier) {
      return nullptr;
    }
    // The query hands back a counted adapter that keeps the notifier alive; the static keeps
    // it only when the query succeeded, so a failure stores nothing.
    ZORIOmniNotification* adapter = nullptr;
    HRESULT hr =
        notifier->QueryInterface(IID_ZORIOmniNotification, reinterpret_cast<void**>(&adapter));
    if (FAILED(hr) || !adapter) {
      if (adapter) {
        adapter->Release();
      }
      notifier->Release();
      return nullptr;
    }
    _pNotifierInstance = adapter;
    notifier->Release();
  }
  _pNotifierInstance->AddRef();
  return _pNotifierInstance;
}

extern "C" int HALVERN_KPA2_INTERNAL_ZOROmniNotification() {
  return 1;
}
