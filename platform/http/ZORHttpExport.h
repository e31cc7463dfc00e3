// What the HTTP client, ZORHttpClient, exports: the declarations marked with this macro.
#pragma once

#include "ZORPlatformExport.h"

#if defined(ZOR_BUILDING_HTTP)
#define ExportedByZORHttp ZOR_DLL_EXPORT
#else
#define ExportedByZORHttp ZOR_DLL_IMPORT
#endif
