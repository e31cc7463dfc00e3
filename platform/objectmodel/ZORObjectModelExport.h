// What the object-model runtime, ZORObjectModel, exports: the entries its .def files list.
#pragma once

#include "ZORPlatformExport.h"

#if defined(ZOR_BUILDING_OBJECTMODEL)
#define ExportedByZORObjectModel ZOR_DLL_LISTED
#else
#define ExportedByZORObjectModel ZOR_DLL_IMPORT
#endif
