// What the system services, ZORSystem, export: the entries their .def files list.
#pragma once

#include "ZORPlatformExport.h"

#if defined(ZOR_BUILDING_SYSTEM)
#define ExportedByZORSystem ZOR_DLL_LISTED
#else
#define ExportedByZORSystem ZOR_DLL_IMPORT
#endif
