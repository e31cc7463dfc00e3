/* The module's dispatch library, ZOROmniNotificationDispatch: the callback registry shared by
 * every notifier and the handler that the notification-client library calls.
 *
 * Why a library of its own. It is never unloaded once loaded (it is marked so). The
 * notification library's threads run the handler, and through it the callbacks; a callback may
 * still be running when the host unloads the module (the unload waits for it only for a bounded
 * time), and when it returns, its thread goes back through the handler's code. That code, and
 * everything it touches after the callback, must therefore outlive the module: it lives here,
 * and the module's own code can be unmapped under a running callback. At unload the module
 * empties the registry (ZORDispatchClear): every entry is released and no callback is called.
 *
 * Its interface is plain C: integers, text as NUL-terminated UTF-8, function pointers and one
 * opaque handle. The module and this library may each carry their own copy of the C++ library
 * (a static one, on Windows), so nothing of it crosses between them, and no exception does: a
 * failure comes back as a result code.
 *
 * Threads. The registry has its own lock, taken only for short sections that never call out of
 * the registry, so a caller may call in while it holds locks of its own: the module's locks come
 * before the registry's, never the other way round.
 *
 * Dispatch calls a callback with no lock held, so a callback may register or remove callbacks,
 * its own key included, even empty the registry (which makes its notifier close the connection
 * from inside the library's handler). An entry that is removed while one of its calls runs stays
 * alive until that call ends.
 *
 * Removal and running calls. Once removed, an entry is never called again: the removal and
 * every dispatch's lookup happen under the registry's lock, and the lookup marks the call as
 * running in the same section. ZORDispatchWaitForRemovedCallback then waits until no call of the
 * removed entry is running on another thread, up to a bound from the removal: the host may well
 * remove a callback while it holds a lock that the running call needs, so past the bound
 * (ZOR_NOTIFIER_UNREGISTER_WAIT_MS, 2000 ms by default) it returns anyway and says so on
 * standard error. It does not wait at all when the removing thread is itself inside a callback:
 * such a thread would wait for itself, and two notification threads each removing the other's
 * running callback would wait for each other.
 */
#ifndef ZOROMNINOTIFICATIONDISPATCH_H
#define ZOROMNINOTIFICATIONDISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "ZOROmniNotificationDispatchExport.h"
#include "notifapi/QEMOmniNotifApi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A callback as the module's clients register it: (payload, key). */
typedef void (*ZORDispatchCallback)(const char* payload, const char* key);

/* One removed entry, until ZORDispatchWaitForRemovedCallback has waited for its calls. */
typedef struct ZORDispatchRemoval ZORDispatchRemoval;

/* Stores `callback` under `key`. 0 when stored, 1 when an equal key (byte for byte) already has
 * an entry (that one stays), -1 when nothing could be stored (a null key or callback, out of
 * memory).
 *
 * The first call also installs an exit handler: when the process begins to exit (main returns,
 * exit() is called), the registry stops dispatching for good and waits up to 2 s for the calls
 * in flight on other threads, so that no callback runs once the host's static objects are being
 * destroyed (those that existed at the first registration are destroyed after the handler). */
ExportedByZOROmniNotificationDispatch int ZORDispatchAddCallback(const char* key,
                                                                 ZORDispatchCallback callback);

/* Removes the entry with an equal key. 0 when removed, 1 when there was none, -1 when nothing
 * was done (a null argument, out of memory). Unless -1, `*remaining` gets the number of entries
 * left and `*removal` the removed entry, or null when none was removed; the caller hands it to
 * ZORDispatchWaitForRemovedCallback once it has released its own locks. */
ExportedByZOROmniNotificationDispatch int ZORDispatchRemoveCallback(const char* key,
                                                                    uint32_t* remaining,
                                                                    ZORDispatchRemoval** removal);

/* Waits until no call of the removed entry runs on another thread, or until the bound from the
 * removal has passed; then writes one warning line naming `key` (control characters escaped) to
 * standard error. Returns at once when `removal` is null or when called from inside a callback.
 * Releases `removal` in every case. */
ExportedByZOROmniNotificationDispatch void ZORDispatchWaitForRemovedCallback(
    ZORDispatchRemoval* removal, const char* key);

/* The number of entries. */
ExportedByZOROmniNotificationDispatch size_t ZORDispatchCallbackCount(void);

/* Callback calls running now, on any thread (those of removed entries included). */
ExportedByZOROmniNotificationDispatch size_t ZORDispatchCallsInFlight(void);

/* 1 while the calling thread runs a callback of a dispatch, 0 otherwise. */
ExportedByZOROmniNotificationDispatch int ZORDispatchInsideCallback(void);

/* Removes every entry without calling any (the module's unload). */
ExportedByZOROmniNotificationDispatch void ZORDispatchClear(void);

/* Destroys the notification library's handles that the module leaves when it is unloaded. The
 * module's unload may run under a lock that ending a thread needs (Windows' loader lock), so
 * where it does, the handles are destroyed on a thread of this library after the unload;
 * elsewhere before this returns. */
ExportedByZOROmniNotificationDispatch void ZORDispatchDestroyConnectionsAtUnload(
    const QEMOmniNotifApiHandle* handles, size_t count);

/* The handler given to the notification-client library: calls the callback registered under
 * an equal key, if any, with (payload, key); null texts read as empty. `context` is not used. */
ExportedByZOROmniNotificationDispatch void ZORDispatchOnSystemNotification(void* context,
                                                                           const char* payload,
                                                                           const char* key);

#ifdef __cplusplus
}
#endif

#endif /* ZOROMNINOTIFICATIONDISPATCH_H */
