/* What the dispatch library, ZOROmniNotificationDispatch, exports: its C entries, which its .def
 * files and its version script list. */
#ifndef ZOROMNINOTIFICATIONDISPATCHEXPORT_H
#define ZOROMNINOTIFICATIONDISPATCHEXPORT_H

#include "ZORPlatformExport.h"

#if defined(ZOR_BUILDING_OMNINOTIFICATION_DISPATCH)
#define ExportedByZOROmniNotificationDispatch ZOR_DLL_LISTED
#else
#define ExportedByZOROmniNotificationDispatch ZOR_DLL_IMPORT
#endif

#endif /* ZOROMNINOTIFICATIONDISPATCHEXPORT_H */
