// What the ZOROmniNotification module exports. Everything else in it is hidden.
//
// On Windows the module's .def file lists its exports and nothing is marked here: a class
// marked for export would also export members beyond the published twenty (base-object
// constructors and type information with mingw-w64, the implicit copy members of
// ZOROmniNotificationServices with Visual C++). ZOROmniNotification.def names them as
// mingw-w64 decorates them, ZOROmniNotification.msvc.def as Visual C++ and clang-cl do.
#pragma once

#include "ZORPlatformExport.h"

#if defined(ZOR_BUILDING_OMNINOTIFICATION)
#define ExportedByZOROmniNotification ZOR_DLL_LISTED
#else
#define ExportedByZOROmniNotification ZOR_DLL_IMPORT
#endif
