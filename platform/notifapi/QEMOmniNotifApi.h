/* The notification-client library: a live connection to the notification server that hands
 * every incoming notification to a handler.
 *
 * A handle is one connection object with two threads of its own. Its handler runs on one of
 * them, one call at a time, in arrival order: on the thread that reads the connection while
 * calls return promptly, so that a notification wakes one thread only. The handler should
 * return promptly. A call that runs longer (about 10 ms) hands the reading to the other thread:
 * while it runs, the library goes on reading, pinging the server and watching for silence,
 * and queues what arrives, up to QEM_NOTIF_QUEUE_MAX_COUNT notifications
 * or QEM_NOTIF_QUEUE_MAX_BYTES bytes; when the queue is full it stops reading until the
 * handler has brought the queue down to half of that. Nothing is dropped meanwhile and the
 * connection stays up (pings go on, and the time the library does not read is not taken for
 * the server's silence), but the server's data waits in its own buffers.
 *
 * Disconnect and Destroy may be called from any thread, the handler's own included, and
 * return within a bounded time; no handler call begins once either has been called, and
 * notifications still queued are dropped. After Destroy returns the handler is not called
 * again for that handle.
 */
#ifndef QEMOMNINOTIFAPI_H
#define QEMOMNINOTIFAPI_H

#include "notifapi/QEMOmniNotifApiExport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QEMOmniNotifApiHandle;

/* Called with the context given to QEMOmniNotifApiOnNotifySystem, the notification's payload
 * and its key, both NUL-terminated UTF-8 valid only during the call. */
typedef void (*QEMOmniNotifApiHandler)(void* context, const char* payload, const char* key);

/* Makes a handle in *handle unless *handle already holds one, which is kept. Returns 0, or -1
 * when no handle could be made (*handle then stays null). */
ExportedByQEMOmniNotifApi int QEMOmniNotifApiCreate(QEMOmniNotifApiHandle* handle);

/* 0 when the handle's connection is up and the server has answered "ready"; -1 otherwise, and
 * for a null handle. */
ExportedByQEMOmniNotifApi int QEMOmniNotifApiIsConnected(QEMOmniNotifApiHandle handle);

/* Installs the handler (null removes it) and its context for the handle's notifications. */
ExportedByQEMOmniNotifApi int QEMOmniNotifApiOnNotifySystem(QEMOmniNotifApiHandle handle,
                                                            QEMOmniNotifApiHandler handler,
                                                            void* context);

/* Opens the connection and returns once the server has accepted the hello, or once that has
 * failed or timed out (QEM_NOTIF_CONNECT_TIMEOUT_MS). Does nothing while the handle is
 * connected. While it is reconnecting after a loss, it makes one attempt at once, with the
 * server URL and hello of the connection that was lost (this call's arguments are not used),
 * rather than waiting for the end of the backoff, and returns once that has succeeded or
 * failed. Returns 0 when connected, -1 otherwise. */
ExportedByQEMOmniNotifApi int QEMOmniNotifApiConnect(QEMOmniNotifApiHandle handle,
                                                     const char* serverURL, const char* casURL,
                                                     const char* user, const char* platformID,
                                                     void* reserved, const char* lang);

/* Closes the connection and stops reconnecting; the handle may be connected again. */
ExportedByQEMOmniNotifApi int QEMOmniNotifApiDisconnect(QEMOmniNotifApiHandle handle);

/* Closes the connection if it is open, releases the handle and sets *handle to null. Called on
 * a thread other than the handler's, it also waits, bounded (two seconds), for a handler call
 * in flight to return, so that the handler's code may go away once it has returned. */
ExportedByQEMOmniNotifApi int QEMOmniNotifApiDestroy(QEMOmniNotifApiHandle* handle);

#ifdef __cplusplus
}
#endif

#endif /* QEMOMNINOTIFAPI_H */
