/* What the notification-client library, QEMOmniNotifApi, exports: the functions marked with this
 * macro. */
#ifndef QEMOMNINOTIFAPIEXPORT_H
#define QEMOMNINOTIFAPIEXPORT_H

#include "ZORPlatformExport.h"

#if defined(ZOR_BUILDING_NOTIFAPI)
#define ExportedByQEMOmniNotifApi ZOR_DLL_EXPORT
#else
#define ExportedByQEMOmniNotifApi ZOR_DLL_IMPORT
#endif

#endif /* QEMOMNINOTIFAPIEXPORT_H */
