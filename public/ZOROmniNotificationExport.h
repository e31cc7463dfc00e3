// What the ZOROmniNotification module exports. Everything else in it is hidden.
#pragma once

#if defined(_WIN32)
#if defined(ZOR_BUILDING_OMNINOTIFICATION)
#define ExportedByZOROmniNotification __declspec(dllexport)
#else
#define ExportedByZOROmniNotification __declspec(dllimport)
#endif
#else
#define ExportedByZOROmniNotification __attribute__((visibility("default")))
#endif
