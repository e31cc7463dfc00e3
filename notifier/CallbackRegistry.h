// The module's callback registry: one ordered map from notification key to callback, shared by
// every notifier and by the handler that the notification-client library calls.
//
// Where it lives. The registry and the handler are built into a small library of their own,
// ZOROmniNotificationDispatch, which the module links and which is never unloaded once loaded
// (it is marked so). The library's threads run the handler, and through it the callbacks; a
// callback may still be running when the host unloads the module (the unload waits for it only
// for a bounded time), and when it returns, its thread goes back through the handler's code.
// That code, and everything it touches after the callback, must therefore outlive the module:
// it lives here, and the module's own code can be unmapped under a running callback. At unload
// the module empties the registry (Clear): every entry is released and no callback is called.
//
// Threads. The registry has its own lock, taken only for short sections that never call out of
// the registry. A notifier that holds one of its own locks may take the registry's lock after
// it, never the other way round.
//
// Dispatch calls a callback with no lock held, so a callback may register or remove callbacks,
// its own key included, even empty the registry (which makes its notifier close the connection
// from inside the library's handler). Entries are shared, so an entry that is removed while one
// of its calls runs stays alive until that call ends.
//
// Removal and running calls. Each entry counts the calls of it that are running.
// Once removed, an entry is never called again: the removal and every dispatch's lookup happen
// under the registry's lock, and the lookup marks the call as running in the same section.
// After the removal, WaitForCalls(removal, deadline) waits until no call of the removed entry is
// running on another thread, or until the deadline. The wait is bounded because the host may
// well remove a callback while it holds a lock that the running call needs; past the bound
// (ZOR_NOTIFIER_UNREGISTER_WAIT_MS) UnregisterCallback returns anyway and says so on standard
// error. It does not wait at all when the removing thread is itself inside a callback: such a
// thread would wait for itself, and two notification threads each removing the other's running
// callback would wait for each other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "ZORIOmniNotification.h"
#include "ZORMutex.h"
#include "notifapi/QEMOmniNotifApi.h"
#include "system/ZORUnicodeString.h"

#if defined(_WIN32)
#if defined(ZOR_BUILDING_OMNINOTIFICATION_DISPATCH)
#define ExportedByZOROmniNotificationDispatch __declspec(dllexport)
#else
#define ExportedByZOROmniNotificationDispatch __declspec(dllimport)
#endif
#else
#define ExportedByZOROmniNotificationDispatch __attribute__((visibility("default")))
#endif

class ExportedByZOROmniNotificationDispatch NotificationCallbackRegistry {
 public:
  // One removed entry, for waiting until its running calls have ended. Empty when nothing was
  // removed.
  class Removal {
   public:
    Removal() = default;
    bool IsEmpty() const { return !_pEntry; }

   private:
    friend class NotificationCallbackRegistry;
    struct Entry;
    std::shared_ptr<Entry> _pEntry;
  };

  NotificationCallbackRegistry();
  ~NotificationCallbackRegistry();
  NotificationCallbackRegistry(const NotificationCallbackRegistry&) = delete;
  NotificationCallbackRegistry& operator=(const NotificationCallbackRegistry&) = delete;

  // 0 when stored, 1 when an equal key already has an entry (that one stays).
  int Add(const ZORUnicodeString& key, NotificationCallback callback);

  // Removes the entry with an equal key. 0 when removed, 1 when there was none; `remaining` is
  // the number of entries left in either case. `removal` receives the removed entry.
  int Remove(const ZORUnicodeString& key, uint32_t& remaining, Removal& removal);

  // Waits, with no lock of the caller held, until no call of the removed entry runs on another
  // thread or until `deadline`. Returns at once when nothing was removed or when called from
  // inside a callback. False only when a call was still running at the deadline.
  bool WaitForCalls(Removal& removal, std::chrono::steady_clock::time_point deadline);

  // Removes every entry without calling any (the module's unload).
  void Clear();

  // Calls the callback registered under an equal key, if any, with (payload, key).
  void Dispatch(const ZORUnicodeString& payload, const ZORUnicodeString& key);

  // The number of entries.
  std::size_t Size();

  // Callback calls running now, on any thread (those of removed entries included).
  std::size_t CallsInFlight() const;

  // Calls no callback any more, for good, and waits until `deadline` for the calls running on
  // other threads to end. False when one was still running at the deadline.
  bool StopDispatching(std::chrono::steady_clock::time_point deadline);

  // True while the calling thread runs a callback of a dispatch.
  static bool InsideDispatch();

 private:
  typedef Removal::Entry Entry;
  struct CallScope;

  zor::Mutex _Lock;
  // Signalled when a call of a removed entry ends.
  std::condition_variable _CallEnded;
  std::map<ZORUnicodeString, std::shared_ptr<Entry>> _Entries ZOR_GUARDED_BY(_Lock);
  // Raised under _Lock with a call's lookup, lowered when the call ends.
  std::atomic<std::size_t> _CallsInFlight{0};
  // Set under _Lock; a dispatch reads it in its lookup. While it is set, every call's end
  // signals _CallEnded.
  std::atomic<bool> _Stopped{false};
};

// The module's one registry. Made when the dispatch library is loaded and never destroyed: the
// notification library may call the handler until the very end of the process.
extern ExportedByZOROmniNotificationDispatch NotificationCallbackRegistry& CallbackRegistry;

// The module functions over CallbackRegistry.

// 0 when stored, 1 when an equal key already has a callback.
//
// The first call also installs an exit handler: when the process begins to exit (main returns,
// exit() is called), the registry stops dispatching and waits up to kExitWaitMs for the calls in
// flight, so that no callback runs once the host's static objects are being destroyed (those
// that existed at the first registration are destroyed after the exit handler runs).
ExportedByZOROmniNotificationDispatch int AddCallback(ZORUnicodeString key,
                                                      NotificationCallback callback);

// 0 when an entry was removed, 1 when none was; `remaining` gets the number of entries left.
// Returns once the removed callback is no longer running on another thread, or once the wait
// bound has passed (WaitForRemovedCallback).
ExportedByZOROmniNotificationDispatch int RemoveCallback(ZORUnicodeString key, uint32_t& remaining);

// As above, without waiting: the caller waits with WaitForRemovedCallback once it has released
// its own locks.
ExportedByZOROmniNotificationDispatch int RemoveCallback(
    ZORUnicodeString key, uint32_t& remaining, NotificationCallbackRegistry::Removal& removal);

// How long the exit handler waits for callbacks still running when the process exits.
constexpr long kExitWaitMs = 2000;

// The environment variable that bounds UnregisterCallback's wait for a running call, in ms.
constexpr const char* kUnregisterWaitSetting = "ZOR_NOTIFIER_UNREGISTER_WAIT_MS";
constexpr long kDefaultUnregisterWaitMs = 2000;

// The bound, read from kUnregisterWaitSetting each time it is needed, by the rule of every
// numeric setting (ZORSettings.h) with INT_MAX as its maximum; anything else gives
// kDefaultUnregisterWaitMs.
ExportedByZOROmniNotificationDispatch long UnregisterWaitMilliseconds();

// Waits for the running calls of a removed callback until `since` plus the bound. When one is
// still running then, writes one warning line naming `key` (control characters escaped) to
// standard error and returns.
ExportedByZOROmniNotificationDispatch void WaitForRemovedCallback(
    NotificationCallbackRegistry::Removal& removal, const char* key,
    std::chrono::steady_clock::time_point since);

// Destroys the notification library's handles that the module leaves when it is unloaded. The
// module's unload may run under a lock that ending a thread needs (Windows' loader lock), so
// where it does, the handles are destroyed on a thread of this library after the unload
// (DispatchOs.h); elsewhere before this returns.
ExportedByZOROmniNotificationDispatch void DestroyConnectionsAtUnload(
    const QEMOmniNotifApiHandle* handles, std::size_t count);

// Calls the callback registered under `key` with (payload, key).
ExportedByZOROmniNotificationDispatch void DispatchNotification(ZORUnicodeString payload,
                                                                ZORUnicodeString key);

// The handler given to the notification-client library; `context` is not used.
ExportedByZOROmniNotificationDispatch void OnSystemNotification(void* context, const char* payload,
                                                                const char* key);
