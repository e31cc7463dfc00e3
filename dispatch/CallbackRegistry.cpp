// Built into ZOROmniNotificationDispatch, the library that is never unloaded
// (ZOROmniNotificationDispatch.h). Nothing here may call into the module's own code: after a
// callback returns, only this library, the platform's libraries and the C++ runtime may run.
#include "CallbackRegistry.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "DispatchOs.h"
#include "ZORPrintable.h"
#include "ZORSettings.h"

struct NotificationCallbackRegistry::Removal::Entry {
  explicit Entry(ZORDispatchCallback cb) : callback(cb) {}

  const ZORDispatchCallback callback;
  // Set under the registry's _Lock.
  std::atomic<bool> removed{false};
  // Calls of this entry that are running; raised under _Lock with the lookup. A waiter needs no
  // thread identities: it never waits from inside a callback, so none of them is its own.
  // A call ending reads `removed` after lowering the count and a removal sets it before its
  // waiter reads the count (both sequentially consistent), so a waiter that still sees a call
  // running is woken, under _Lock, when it ends; calls of entries never removed take no lock
  // at their end.
  std::atomic<int> running{0};
};

namespace {

// How many callbacks the calling thread is running (a callback may dispatch again only through
// the library, so this is 0 or 1 in practice; counted for safety).
thread_local int tDispatchDepth = 0;

}  // namespace

// Allocated and never freed (see the header). A registry that cannot even be made leaves the
// process unable to run the module at all.
NotificationCallbackRegistry& CallbackRegistry = *new NotificationCallbackRegistry();

NotificationCallbackRegistry::NotificationCallbackRegistry() = default;

// Entries and their keys are released; no callback is called.
NotificationCallbackRegistry::~NotificationCallbackRegistry() = default;

bool NotificationCallbackRegistry::InsideDispatch() {
  return tDispatchDepth > 0;
}

// Every lookup below goes through the map's ordering. That finds exactly what a walk over all
// entries comparing keys with operator== would find: ZORUnicodeString's equality and ordering
// both compare the bytes of the text, so two keys are equal exactly when neither is less than
// the other, and the map holds at most one entry per such key.

int NotificationCallbackRegistry::Add(const ZORUnicodeString& key, ZORDispatchCallback callback) {
  zor::Lock lock(_Lock);
  if (_Entries.find(key) != _Entries.end()) {
    return 1;
  }
  _Entries.emplace(key, std::make_shared<Entry>(callback));
  return 0;
}

int NotificationCallbackRegistry::Remove(const ZORUnicodeString& key, uint32_t& remaining,
                                         Removal& removal) {
  zor::Lock lock(_Lock);
  int result = 1;
  auto it = _Entries.find(key);
  if (it != _Entries.end()) {
    it->second->removed.store(true);
    removal._pEntry = std::move(it->second);
    _Entries.erase(it);
    result = 0;
  }
  remaining = static_cast<uint32_t>(_Entries.size());
  return result;
}

bool NotificationCallbackRegistry::WaitForCalls(Removal& removal,
                                                std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Entry> entry = std::move(removal._pEntry);
  if (!entry || InsideDispatch()) {
    return true;
  }
  // Not inside a callback, so none of the running calls is this thread's own.
  zor::Lock lock(_Lock);
  return lock.WaitUntil(_CallEnded, deadline, [&entry] { return entry->running.load() == 0; });
}

void NotificationCallbackRegistry::Clear() {
  std::map<ZORUnicodeString, std::shared_ptr<Entry>> removed;
  {
    zor::Lock lock(_Lock);
    for (auto& item : _Entries) {
      item.second->removed.store(true);
    }
    removed.swap(_Entries);
  }
  // Released outside the lock; an entry whose call is still running lives until it ends.
}

// Ends a call's record even when the callback throws.
struct NotificationCallbackRegistry::CallScope {
  NotificationCallbackRegistry& registry;
  Entry& entry;
  CallScope(NotificationCallbackRegistry& r, Entry& e) : registry(r), entry(e) { ++tDispatchDepth; }
  ~CallScope() {
    --tDispatchDepth;
    // As for `removed` and `running` (see Entry): lowered before the flag is read, both
    // sequentially consistent, so a stopper that still counts this call is woken.
    registry._CallsInFlight.fetch_sub(1);
    const bool lastOfRemoved = entry.running.fetch_sub(1) == 1 && entry.removed.load();
    if (lastOfRemoved || registry._Stopped.load()) {
      zor::Lock lock(registry._Lock);
      registry._CallEnded.notify_all();
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

void NotificationCallbackRegistry::Dispatch(const ZORUnicodeString& payload,
                                            const ZORUnicodeString& key) {
  std::shared_ptr<Entry> entry;
  {
    zor::Lock lock(_Lock);
    if (_Stopped.load(std::memory_order_relaxed)) {
      return;
    }
    auto it = _Entries.find(key);
    if (it == _Entries.end() || it->second->callback == nullptr) {
      return;
    }
    entry = it->second;
    // Marked in the same section as the lookup, so that a removal or a stop either prevents
    // this call or sees it running.
    entry->running.fetch_add(1);
    _CallsInFlight.fetch_add(1);
  }

  CallScope scope(*this, *entry);
  // No lock held: the callback may re-enter the registry.
  entry->callback(payload.ConvertToChar(), key.ConvertToChar());
}

std::size_t NotificationCallbackRegistry::Size() {
  zor::Lock lock(_Lock);
  return _Entries.size();
}

std::size_t NotificationCallbackRegistry::CallsInFlight() const {
  return _CallsInFlight.load();
}

bool NotificationCallbackRegistry::StopDispatching(std::chrono::steady_clock::time_point deadline) {
  // A thread that stops the registry from inside a callback (exit() called by a callback) does
  // not wait for its own call.
  const std::size_t own = static_cast<std::size_t>(tDispatchDepth);
  zor::Lock lock(_Lock);
  _Stopped.store(true);
  return lock.WaitUntil(_CallEnded, deadline, [this, own] { return _CallsInFlight.load() <= own; });
}

namespace {

void StopDispatchingAtExit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  if (!CallbackRegistry.StopDispatching(deadline)) {
    std::fputs("ZOROmniNotification: the process exits while a callback is still running\n",
               stderr);
  }
}

}  // namespace

long UnregisterWaitMilliseconds() {
  return static_cast<long>(
      zor::settings::CountSetting(kUnregisterWaitSetting, kDefaultUnregisterWaitMs, INT_MAX));
}

void WaitForRemovedCallback(NotificationCallbackRegistry::Removal& removal, const char* key,
                            std::chrono::steady_clock::time_point since) {
  if (removal.IsEmpty() || NotificationCallbackRegistry::InsideDispatch()) {
    return;
  }
  // Read only when there may be a call to wait for.
  const long boundMs = UnregisterWaitMilliseconds();
  if (CallbackRegistry.WaitForCalls(removal, since + std::chrono::milliseconds(boundMs))) {
    return;
  }
  std::string line = "ZOROmniNotification: warning: UnregisterCallback(\"";
  line += zor::text::Printable(key != nullptr ? key : "");
  line += "\") returned while a call of the removed callback was still running after ";
  line += std::to_string(boundMs);
  line += " ms (";
  line += kUnregisterWaitSetting;
  line += "); the callback is not called again\n";
  std::fputs(line.c_str(), stderr);
}

// The exported entries. Each catches whatever the C++ code under it may throw (in practice
// std::bad_alloc, and std::system_error from a lock): nothing of the C++ library crosses the
// boundary, exceptions included.

// A removal from the moment it was made until its calls have been waited for.
struct ZORDispatchRemoval {
  NotificationCallbackRegistry::Removal removal;
  // When the removal began: the wait's bound runs from there.
  std::chrono::steady_clock::time_point since;
};

int ZORDispatchAddCallback(const char* key, ZORDispatchCallback callback) {
  if (key == nullptr || callback == nullptr) {
    return -1;
  }
  try {
    // At the first registration, so that the handler runs before the host's static objects that
    // exist by then are destroyed (exit runs its handlers in the reverse order of registration).
    static std::once_flag exitHandlerInstalled;
    std::call_once(exitHandlerInstalled,
                   [] { zor_dispatch::os::AtProcessExit(&StopDispatchingAtExit); });
    return CallbackRegistry.Add(ZORUnicodeString(key), callback);
  } catch (...) {
    // Out of memory while copying the key or storing the entry: nothing was stored.
    return -1;
  }
}

int ZORDispatchRemoveCallback(const char* key, uint32_t* remaining, ZORDispatchRemoval** removal) {
  if (key == nullptr || remaining == nullptr || removal == nullptr) {
    return -1;
  }
  *removal = nullptr;
  try {
    const auto since = std::chrono::steady_clock::now();
    // Made before anything is removed, so that a removal is never left without its wait.
    std::unique_ptr<ZORDispatchRemoval> made(new ZORDispatchRemoval);
    made->since = since;
    const int result = CallbackRegistry.Remove(ZORUnicodeString(key), *remaining, made->removal);
    if (!made->removal.IsEmpty()) {
      *removal = made.release();
    }
    return result;
  } catch (...) {
    // Out of memory before the removal: nothing was removed.
    return -1;
  }
}

void ZORDispatchWaitForRemovedCallback(ZORDispatchRemoval* removal, const char* key) {
  std::unique_ptr<ZORDispatchRemoval> owned(removal);
  if (!owned) {
    return;
  }
  try {
    WaitForRemovedCallback(owned->removal, key, owned->since);
  } catch (...) {
    // Out of memory for the warning line: the wait itself is over.
  }
}

size_t ZORDispatchCallbackCount(void) {
  try {
    return CallbackRegistry.Size();
  } catch (...) {
    // Only a lock that cannot be taken; no caller can tell that from a non-empty registry.
    return 1;
  }
}

size_t ZORDispatchCallsInFlight(void) {
  return CallbackRegistry.CallsInFlight();
}

int ZORDispatchInsideCallback(void) {
  return NotificationCallbackRegistry::InsideDispatch() ? 1 : 0;
}

void ZORDispatchClear(void) {
  try {
    CallbackRegistry.Clear();
  } catch (...) {
  }
}

void ZORDispatchDestroyConnectionsAtUnload(const QEMOmniNotifApiHandle* handles, size_t count) {
  try {
    zor_dispatch::os::DestroyAtUnload(handles, count);
  } catch (...) {
  }
}

void ZORDispatchOnSystemNotification(void* /*context*/, const char* payload, const char* key) {
  // Called by the library on its own thread: nothing may escape into it.
  try {
    // The dispatch works on its own copies, valid until the callback returns.
    CallbackRegistry.Dispatch(ZORUnicodeString(payload), ZORUnicodeString(key));
  } catch (...) {
  }
}
