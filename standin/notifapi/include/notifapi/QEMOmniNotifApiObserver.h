/* A development extension of the stand-in notification-client library, beside its six functions
 * (platform/notifapi/QEMOmniNotifApi.h): a process-wide observer of what its connections go
 * through after they were first opened, for a tool that wants to say so to its user. No host and
 * no part of the module uses it; the platform's own library may not have it, so a tool looks it
 * up by name (kQEMOmniNotifApiSetObserverName) and goes without when it is absent.
 *
 * The observer is called on a connection's own I/O thread, for every handle of the process, and
 * must return promptly without calling the library. After QEMOmniNotifApiSetObserver(0) returns,
 * a call already under way may still be running on another thread.
 */
#ifndef QEMOMNINOTIFAPIOBSERVER_H
#define QEMOMNINOTIFAPIOBSERVER_H

#include "notifapi/QEMOmniNotifApiExport.h"

#ifdef __cplusplus
extern "C" {
#endif

enum QEMOmniNotifApiEvent {
  /* A live connection was lost; the library reconnects by itself. detail: why. */
  QEMOmniNotifApiEvent_Lost = 1,
  /* A connection lost before is up again. */
  QEMOmniNotifApiEvent_Reconnected = 2,
  /* Notifications sent while the connection was down, or between two that arrived, may have been
   * missed: the server did not resume the session, or numbers were skipped. detail: which. */
  QEMOmniNotifApiEvent_MayHaveMissed = 3
};

/* event is a QEMOmniNotifApiEvent; detail is NUL-terminated UTF-8, valid only during the call. */
typedef void (*QEMOmniNotifApiObserver)(int event, const char* detail);

/* Installs the observer (null removes it). */
ExportedByQEMOmniNotifApi void QEMOmniNotifApiSetObserver(QEMOmniNotifApiObserver observer);

#define kQEMOmniNotifApiSetObserverName "QEMOmniNotifApiSetObserver"

#ifdef __cplusplus
}
#endif

#endif /* QEMOMNINOTIFAPIOBSERVER_H */
