// Inside the dispatch library (ZOROmniNotificationDispatch.h): the callback registry that its
// exported entries work on. Nothing here is exported; the library's own unit tests, which link
// its objects, use it directly.
//
// Each entry counts the calls of it that started and that ended, and knows whether it was
// removed and whether its removal still waits; it lives until all three say no one uses it. After a
// removal, WaitForCalls(removal, deadline) waits until no call of the removed entry is running on
// another thread, or until the deadline. The registry must outlive every call and every removal
// made on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "EntryTable.h"
#include "RegistryLock.h"
#include "ZORMutex.h"
#include "ZOROmniNotificationDispatch.h"
#include "system/ZORUnicodeString.h"

class NotificationCallbackRegistry {
 public:
  struct Entry;
  // The calling thread's dispatch state (CallbackRegistry.cpp).
  struct Thread;

  // One removed entry, for waiting until its running calls have ended. Empty when nothing was
  // removed. Lets the entry go when destroyed.
  class Removal {
   public:
    Removal() = default;
    ~Removal();
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;
    bool IsEmpty() const { return _pEntry == nullptr; }

   private:
    friend class NotificationCallbackRegistry;
    NotificationCallbackRegistry* _pRegistry = nullptr;
    Entry* _pEntry = nullptr;
  };

  NotificationCallbackRegistry();
  ~NotificationCallbackRegistry();
  NotificationCallbackRegistry(const NotificationCallbackRegistry&) = delete;
  NotificationCallbackRegistry& operator=(const NotificationCallbackRegistry&) = delete;

  // 0 when stored, 1 when an equal key already has an entry (that one stays).
  int Add(const ZORUnicodeString& key, ZORDispatchCallback callback);

  // Removes the entry with an equal key. 0 when removed, 1 when there was none; `remaining` is
  // the number of entries left in either case. `removal`, which must be empty, receives the
  // removed entry.
  int Remove(const ZORUnicodeString& key, uint32_t& remaining, Removal& removal);

  // Waits, with no lock of the caller held, until no call of the removed entry runs on another
  // thread or until `deadline`, then empties `removal`. Returns at once when nothing was removed
  // or when called from inside a callback. False only when a call was still running at the
  // deadline.
  bool WaitForCalls(Removal& removal, std::chrono::steady_clock::time_point deadline);

  // Removes every entry without calling any (the module's unload).
  void Clear();

  // Calls the callback registered under an equal key, if any, with (payload, key).
  void Dispatch(const ZORUnicodeString& payload, const ZORUnicodeString& key);

  // The handler's dispatch: as Dispatch with copies of both texts (null reads as empty). The
  // copies live in strings that the calling thread keeps for its next notification, so that a
  // delivery thread does not allocate for every notification.
  void DispatchTexts(const char* payload, const char* key);

  // The number of entries.
  std::size_t Size();

  // Callback calls running now, on any thread (those of removed entries included).
  std::size_t CallsInFlight();

  // Calls no callback any more, for good, and waits until `deadline` for the calls running on
  // other threads to end. False when one was still running at the deadline.
  bool StopDispatching(std::chrono::steady_clock::time_point deadline);

  // True while the calling thread runs a callback of a dispatch.
  static bool InsideDispatch();

 private:
  struct CallScope;

  // Finds the entry to call for `key` and counts the call as running; null when there is none.
  Entry* BeginCall(std::string_view key) ZOR_EXCLUDES(_Lock);
  void EndCall(Entry* entry);
  void EndCallSlowly(Entry* owned) ZOR_EXCLUDES(_Lock);
  // Marks an entry just taken out of the table as removed, and as released too when no removal
  // will wait for it (Clear). Each returns the entry when no one uses it any more (unlinked: the
  // caller deletes it after letting the lock go), else null.
  Entry* Detach(Entry* entry, bool released) ZOR_REQUIRES(_Lock);
  // Ends a removal's hold on its entry.
  Entry* ReleaseRemoved(Entry* entry) ZOR_REQUIRES(_Lock);
  std::size_t RunningCalls() ZOR_REQUIRES(_Lock);
  void Release(Removal& removal) ZOR_EXCLUDES(_Lock);

  zor_dispatch::RegistryLock _Lock;
  // For the waits of removals and of a stop, which test their conditions under it; a call's end
  // that may end such a wait signals _CallEnded under it. Never taken with _Lock held.
  std::mutex _WaitLock;
  // Signalled when a call of a removed entry ends, and when any call ends after a stop.
  std::condition_variable _CallEnded;
  // Keyed by the bytes of each entry's own copy of its key.
  zor_dispatch::EntryTable<Entry> _Entries ZOR_GUARDED_BY(_Lock);
  // Every entry that exists, registered or not, linked through the entries themselves.
  Entry* _pLive ZOR_GUARDED_BY(_Lock) = nullptr;
  // Set under _Lock; a dispatch reads it in its lookup. While it is set, every call's end
  // signals _CallEnded.
  std::atomic<bool> _Stopped{false};
};

// The module's one registry. Made when the dispatch library is loaded and never destroyed: the
// notification library may call the handler until the very end of the process.
extern NotificationCallbackRegistry& CallbackRegistry;

// How long the exit handler waits for callbacks still running when the process exits.
constexpr long kExitWaitMs = 2000;

// The environment variable that bounds UnregisterCallback's wait for a running call, in ms.
constexpr const char* kUnregisterWaitSetting = "ZOR_NOTIFIER_UNREGISTER_WAIT_MS";
constexpr long kDefaultUnregisterWaitMs = 2000;

// The bound, read from kUnregisterWaitSetting each time it is needed, by the rule of every
// numeric setting (ZORSettings.h) with INT_MAX as its maximum; anything else gives
// kDefaultUnregisterWaitMs.
long UnregisterWaitMilliseconds();

// Waits for the running calls of a removed callback until `since` plus the bound. When one is
// still running then, writes one warning line naming `key` (control characters escaped) to
// standard error and returns.
void WaitForRemovedCallback(NotificationCallbackRegistry::Removal& removal, const char* key,
                            std::chrono::steady_clock::time_point since);
