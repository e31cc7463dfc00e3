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
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "DispatchOs.h"
#include "ZORPrintable.h"
#include "ZORSettings.h"

// Why the dispatch is cheap. A notification costs one short section under _Lock (the lookup in
// a hash table, the check for a stop and the raising of the entry's count of calls started, a
// plain field under the lock; RegistryLock.h), one atomic subtraction when the call ends, and
// two copies into strings that the thread keeps: no allocation, no shared ownership, one
// thread-local access, and no atomic read-modify-write but the lock's exchange and that
// subtraction.
//
// Why it is correct. An entry's `started` counts the calls that its lookups began; it changes
// only under _Lock, and not at all once the entry has left the table. Its `state` is one atomic
// word: each call's end subtracts kCall; Remove and Clear, under _Lock, add kCall * started and
// kRemoved; the end of the removal's wait (or Clear itself, which has no removal) adds
// kReleased. So before the removal `state` is -kCall times the calls ended, and from the removal
// on it is kCall times the calls still running, plus the flags. Every change of `state` is one
// sequentially consistent read-modify-write, so all of them form one order in which each sees
// everything done before it:
// - Once Remove (or Clear) has taken an entry out of the table, no lookup finds it, and every call
//   of it that started counts in `started`: a removal either prevents a call or sees it running.
// - A call's end reads the word as it was before its own subtraction. Without kRemoved the entry
//   is still registered, or its removal comes later and will count this call as ended: nothing
//   to do. With kRemoved and kCall * 1 running, it was the last call of a removed entry: with
//   kReleased too, no one else holds the entry any more and the call deletes it; without, the
//   removal's waiter may wait for exactly this moment, so the call takes _WaitLock and signals
//   _CallEnded. The waiter tests the word under _WaitLock and the call signals under _WaitLock
//   after its subtraction, so the signal cannot fall between the waiter's test and its sleep.
//   Otherwise the call touches the entry no more: another party may delete it at any moment.
// - The removal's end adds kReleased and reads the word as it was before: no call running means
//   no call will end any more, so it deletes the entry; otherwise the last call's end sees
//   kReleased and deletes it. Exactly one of the two comes last in the word's order, so an entry
//   is deleted once, by the party that used it last, and no one uses it after it is freed; a
//   waiter that gives up at its deadline just adds kReleased.
// - StopDispatching sets _Stopped and then reads the words; a call's end subtracts and then reads
//   _Stopped, all sequentially consistent: either the stopper sees the subtraction or the call
//   sees the stop and signals under _WaitLock, under which the stopper tests. The lookup reads
//   _Stopped under _Lock, as the stopper sets it, so no call starts after a stop.
// - Every entry that exists is in the list _pLive, and leaves it under _Lock just before it is
//   deleted, so that the running calls can be counted (CallsInFlight, StopDispatching) without a
//   registry-wide counter on the dispatch path.
struct NotificationCallbackRegistry::Entry {
  Entry(const ZORUnicodeString& k, ZORDispatchCallback cb);

  // The registry's own copy; `bytes` views its text, valid while the entry lives.
  const ZORUnicodeString key;
  const std::string_view bytes;
  const std::uint64_t hash;
  const ZORDispatchCallback callback;
  // The calls' ends and the entry's removal (see above).
  std::atomic<std::uint64_t> state{0};
  // Calls started, and the links of _pLive: under the registry's _Lock.
  std::uint64_t started = 0;
  Entry* pPrev = nullptr;
  Entry* pNext = nullptr;

  static constexpr std::uint64_t kRemoved = 1;
  static constexpr std::uint64_t kReleased = 2;
  static constexpr std::uint64_t kCall = 4;

  // The calls running, under the registry's _Lock.
  std::uint64_t Running() const {
    const std::uint64_t now = state.load();
    return ((now & kRemoved) != 0 ? now : now + started * kCall) / kCall;
  }
};

// A thread's dispatch state. The two strings are the copies of the texts of the notification
// that the thread dispatches: assigning into strings that keep their buffers allocates nothing
// once they are large enough, where fresh copies would cost two allocations and two frees each
// time. Texts longer than kKeptTextBytes are let go after their dispatch, so a thread keeps at
// most that much.
//
// Trivial to make and to destroy, so that reaching it costs one thread-local address and no
// test of whether it is made yet. The strings live on the heap, made at the thread's first
// dispatch and handed to the system's own per-thread slot, which frees them when the thread
// ends (DispatchOs.h): no destructor of a thread_local object is involved, since where the
// compiler emulates thread-local storage (mingw-w64) the thread's block may be gone before such
// a destructor runs.
struct NotificationCallbackRegistry::Thread {
  struct Texts {
    ZORUnicodeString payload;
    ZORUnicodeString key;
  };
  // How many callbacks the thread is running (a callback may dispatch again only through the
  // library, so this is 0 or 1 in practice; counted for safety).
  int depth;
  // Null until the thread's first dispatch, and when they could not be made.
  Texts* texts;
  // The payload string's text as the thread's last dispatch left it (see DispatchTexts).
  const char* keptPayload;

  // False when the texts cannot be made or kept for the thread's end.
  bool MakeTexts();
};

namespace {

constexpr int kKeptTextBytes = 16 * 1024;

thread_local NotificationCallbackRegistry::Thread tThread;

#if defined(_MSC_VER) && !defined(__clang__)
#define ZOR_NOINLINE __declspec(noinline)
#else
#define ZOR_NOINLINE __attribute__((noinline))
#endif

// The calling thread's state. Out of line, so that a dispatch computes the thread-local address
// once: compilers recompute it after each call otherwise, and in a shared library each time is
// a call into the loader.
ZOR_NOINLINE NotificationCallbackRegistry::Thread& CurrentThread() {
  return tThread;
}

void ReleaseTexts(void* texts) {
  delete static_cast<NotificationCallbackRegistry::Thread::Texts*>(texts);
}

}  // namespace

bool NotificationCallbackRegistry::Thread::MakeTexts() {
  std::unique_ptr<Texts> made(new (std::nothrow) Texts());
  if (!made || !zor_dispatch::os::KeepUntilThreadEnds(made.get(), &ReleaseTexts)) return false;
  texts = made.release();
  keptPayload = nullptr;
  return true;
}

namespace {

// The bytes of a key. A string's length is clipped at INT_MAX, and no string holds a NUL (each
// is made from NUL-terminated texts), so the text's own end gives the length of a longer one.
std::string_view Bytes(const ZORUnicodeString& text) {
  const char* bytes = text.ConvertToChar();
  const int length = text.GetLengthInChar();
  return length < INT_MAX ? std::string_view(bytes, static_cast<std::size_t>(length))
                          : std::string_view(bytes);
}

}  // namespace

NotificationCallbackRegistry::Entry::Entry(const ZORUnicodeString& k, ZORDispatchCallback cb)
    : key(k), bytes(Bytes(key)), hash(zor_dispatch::HashBytes(bytes)), callback(cb) {}

// Allocated and never freed (see the header). A registry that cannot even be made leaves the
// process unable to run the module at all.
NotificationCallbackRegistry& CallbackRegistry = *new NotificationCallbackRegistry();

NotificationCallbackRegistry::NotificationCallbackRegistry() = default;

// Entries and their keys are released; no callback is called. An entry with a running call or a
// removal lives on: the registry must outlive both (see the header).
NotificationCallbackRegistry::~NotificationCallbackRegistry() {
  Clear();
}

NotificationCallbackRegistry::Removal::~Removal() {
  if (_pEntry != nullptr) {
    _pRegistry->Release(*this);
  }
}

bool NotificationCallbackRegistry::InsideDispatch() {
  return CurrentThread().depth > 0;
}

// Every lookup below goes through the table of key bytes. That finds exactly what a walk over all
// entries comparing keys with ZORUnicodeString's operator== would find: that equality compares
// the bytes of the texts, the table compares exactly those bytes (equal bytes give equal hashes,
// so an equal key is never missed), and Add stores no key whose bytes are already there, so the
// table holds at most one entry per key. The walk would therefore find at most one entry, the
// one the table finds. The order of the entries never shows: a dispatch calls at most one.

namespace {

void Link(NotificationCallbackRegistry::Entry*& list, NotificationCallbackRegistry::Entry* entry) {
  entry->pPrev = nullptr;
  entry->pNext = list;
  if (list != nullptr) list->pPrev = entry;
  list = entry;
}

void Unlink(NotificationCallbackRegistry::Entry*& list,
            NotificationCallbackRegistry::Entry* entry) {
  if (entry->pPrev != nullptr) {
    entry->pPrev->pNext = entry->pNext;
  } else {
    list = entry->pNext;
  }
  if (entry->pNext != nullptr) entry->pNext->pPrev = entry->pPrev;
  entry->pPrev = nullptr;
  entry->pNext = nullptr;
}

}  // namespace

int NotificationCallbackRegistry::Add(const ZORUnicodeString& key, ZORDispatchCallback callback) {
  // Made before the lock is taken, and let go after it when an equal key is found.
  std::unique_ptr<Entry> made(new Entry(key, callback));
  zor_dispatch::RegistryGuard lock(_Lock);
  if (_Entries.Find(made->bytes, made->hash) != nullptr) {
    return 1;
  }
  _Entries.Insert(made.get());
  Link(_pLive, made.release());
  return 0;
}

NotificationCallbackRegistry::Entry* NotificationCallbackRegistry::Detach(Entry* entry,
                                                                          bool released) {
  const std::uint64_t added =
      entry->started * Entry::kCall + Entry::kRemoved + (released ? Entry::kReleased : 0);
  const std::uint64_t now = entry->state.fetch_add(added) + added;
  if (!released || now / Entry::kCall != 0) {
    return nullptr;
  }
  Unlink(_pLive, entry);
  return entry;
}

NotificationCallbackRegistry::Entry* NotificationCallbackRegistry::ReleaseRemoved(Entry* entry) {
  if (entry->state.fetch_add(Entry::kReleased) / Entry::kCall != 0) {
    return nullptr;
  }
  Unlink(_pLive, entry);
  return entry;
}

void NotificationCallbackRegistry::Release(Removal& removal) {
  Entry* const entry = removal._pEntry;
  if (entry == nullptr) {
    return;
  }
  removal._pEntry = nullptr;
  Entry* last = nullptr;
  {
    zor_dispatch::RegistryGuard lock(_Lock);
    last = ReleaseRemoved(entry);
  }
  delete last;
}

int NotificationCallbackRegistry::Remove(const ZORUnicodeString& key, uint32_t& remaining,
                                         Removal& removal) {
  Release(removal);
  const std::string_view bytes = Bytes(key);
  const std::uint64_t hash = zor_dispatch::HashBytes(bytes);
  zor_dispatch::RegistryGuard lock(_Lock);
  int result = 1;
  if (Entry* const entry = _Entries.Find(bytes, hash)) {
    _Entries.Erase(entry);
    Detach(entry, false);
    removal._pRegistry = this;
    removal._pEntry = entry;
    result = 0;
  }
  remaining = static_cast<uint32_t>(_Entries.Size());
  return result;
}

bool NotificationCallbackRegistry::WaitForCalls(Removal& removal,
                                                std::chrono::steady_clock::time_point deadline) {
  Entry* const entry = removal._pEntry;
  if (entry == nullptr) {
    return true;
  }
  if (InsideDispatch()) {
    Release(removal);
    return true;
  }
  removal._pEntry = nullptr;
  bool ended = false;
  {
    // Not inside a callback, so none of the running calls is this thread's own.
    std::unique_lock<std::mutex> wait(_WaitLock);
    ended = _CallEnded.wait_until(wait, deadline,
                                  [entry] { return entry->state.load() / Entry::kCall == 0; });
  }
  Entry* last = nullptr;
  {
    zor_dispatch::RegistryGuard lock(_Lock);
    last = ReleaseRemoved(entry);
  }
  delete last;
  return ended;
}

void NotificationCallbackRegistry::Clear() {
  zor_dispatch::EntryTable<Entry> removed;
  // Entries with no call running, chained through pNext once unlinked.
  Entry* gone = nullptr;
  {
    zor_dispatch::RegistryGuard lock(_Lock);
    _Entries.ForEach([this, &gone](Entry* entry) {
      _Lock.AssertHeld();
      if (Entry* const last = Detach(entry, true)) {
        last->pNext = gone;
        gone = last;
      }
    });
    removed.Swap(_Entries);
  }
  // Released outside the lock; an entry whose call is still running lives until it ends.
  while (gone != nullptr) {
    Entry* const next = gone->pNext;
    delete gone;
    gone = next;
  }
}

// Ends a call's record even when the callback throws.
struct NotificationCallbackRegistry::CallScope {
  NotificationCallbackRegistry& registry;
  Thread& thread;
  Entry* const entry;
  CallScope(NotificationCallbackRegistry& r, Thread& t, Entry* e)
      : registry(r), thread(t), entry(e) {
    ++thread.depth;
  }
  ~CallScope() {
    --thread.depth;
    registry.EndCall(entry);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

void NotificationCallbackRegistry::EndCall(Entry* entry) {
  // See the comment on Entry: after this subtraction the entry is touched only when it was the
  // last call of a removed entry.
  const std::uint64_t before = entry->state.fetch_sub(Entry::kCall);
  if ((before & Entry::kRemoved) != 0 && before / Entry::kCall == 1) {
    EndCallSlowly((before & Entry::kReleased) != 0 ? entry : nullptr);
  } else if (_Stopped.load()) {
    EndCallSlowly(nullptr);
  }
}

void NotificationCallbackRegistry::EndCallSlowly(Entry* owned) {
  if (owned != nullptr) {
    zor_dispatch::RegistryGuard lock(_Lock);
    Unlink(_pLive, owned);
  }
  {
    std::lock_guard<std::mutex> wait(_WaitLock);
    _CallEnded.notify_all();
  }
  delete owned;
}

NotificationCallbackRegistry::Entry* NotificationCallbackRegistry::BeginCall(std::string_view key) {
  const std::uint64_t hash = zor_dispatch::HashBytes(key);
  zor_dispatch::RegistryGuard lock(_Lock);
  if (_Stopped.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  Entry* const entry = _Entries.Find(key, hash);
  if (entry == nullptr || entry->callback == nullptr) {
    return nullptr;
  }
  ++entry->started;
  return entry;
}

void NotificationCallbackRegistry::Dispatch(const ZORUnicodeString& payload,
                                            const ZORUnicodeString& key) {
  const std::string_view keyBytes = Bytes(key);
  Entry* const entry = BeginCall(keyBytes);
  if (entry == nullptr) {
    return;
  }
  CallScope scope(*this, CurrentThread(), entry);
  // No lock held: the callback may re-enter the registry.
  entry->callback(payload.ConvertToChar(), keyBytes.data());
}

// The lookup reads the library's own key text, which has the same bytes as the copy; the copies
// are made once the lookup has found an entry to call. Reading the copy just written would make
// the lookup wait for the copy's stores to reach the cache.
void NotificationCallbackRegistry::DispatchTexts(const char* payload, const char* key) {
  Thread& thread = CurrentThread();
  const std::string_view keyBytes(key != nullptr ? key : "");
  Entry* const entry = BeginCall(keyBytes);
  if (entry == nullptr) {
    return;
  }
  // Ends the call even when a copy cannot be made.
  CallScope scope(*this, thread, entry);
  // From inside a callback the thread's strings hold the texts of the call that runs; and
  // strings that cannot be made or kept leave nothing to reuse: copies of this call's own.
  if (thread.depth > 1 || (thread.texts == nullptr && !thread.MakeTexts())) {
    const ZORUnicodeString payloadText(payload);
    const ZORUnicodeString keyText(key);
    entry->callback(payloadText.ConvertToChar(), keyText.ConvertToChar());
    return;
  }
  ZORUnicodeString& payloadText = thread.texts->payload;
  ZORUnicodeString& keyText = thread.texts->key;
  payloadText = payload;
  keyText = key;
  const char* const payloadChars = payloadText.ConvertToChar();
  // No lock held: the callback may re-enter the registry.
  entry->callback(payloadChars, keyText.ConvertToChar());
  // A string gets a larger buffer only by making a new one while it still holds the old, so a
  // text that stays where it was has not grown: only a moved one needs its length looked at.
  if (payloadChars != thread.keptPayload) {
    if (payloadText.GetLengthInChar() > kKeptTextBytes) {
      payloadText = ZORUnicodeString();
      thread.keptPayload = nullptr;
    } else {
      thread.keptPayload = payloadChars;
    }
  }
  if (keyBytes.size() > static_cast<std::size_t>(kKeptTextBytes)) keyText = ZORUnicodeString();
}

std::size_t NotificationCallbackRegistry::Size() {
  zor_dispatch::RegistryGuard lock(_Lock);
  return _Entries.Size();
}

std::size_t NotificationCallbackRegistry::RunningCalls() {
  std::size_t running = 0;
  for (const Entry* entry = _pLive; entry != nullptr; entry = entry->pNext) {
    running += static_cast<std::size_t>(entry->Running());
  }
  return running;
}

std::size_t NotificationCallbackRegistry::CallsInFlight() {
  zor_dispatch::RegistryGuard lock(_Lock);
  return RunningCalls();
}

bool NotificationCallbackRegistry::StopDispatching(std::chrono::steady_clock::time_point deadline) {
  // A thread that stops the registry from inside a callback (exit() called by a callback) does
  // not wait for its own call.
  const std::size_t own = static_cast<std::size_t>(CurrentThread().depth);
  {
    zor_dispatch::RegistryGuard lock(_Lock);
    _Stopped.store(true);
  }
  std::unique_lock<std::mutex> wait(_WaitLock);
  return _CallEnded.wait_until(wait, deadline, [this, own] {
    zor_dispatch::RegistryGuard lock(_Lock);
    return RunningCalls() <= own;
  });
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
  try {
    return CallbackRegistry.CallsInFlight();
  } catch (...) {
    // Only a lock that cannot be taken; the count serves a warning at unload.
    return 0;
  }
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
    CallbackRegistry.DispatchTexts(payload, key);
  } catch (...) {
  }
}
