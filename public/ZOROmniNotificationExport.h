// What the ZOROmniNotification module exports. Everything else in it is hidden.
//
// With mingw-w64 the module's .def file lists its exports and nothing is marked here: a class
// marked for export would also export its base-object constructors, deleting destructor and
// type information, beyond the published twenty. A Visual C++ build marks its exports instead.
#pragma once

#if defined(_WIN32)
#if defined(ZOR_BUILDING_OMNINOTIFICATION)
#if defined(_MSC_VER)
#define ExportedByZOROmniNotification __declspec(dllexport)
#else
#define ExportedByZOROmniNotification
#endif
#else
#define ExportedByZOROmniNotification __declspec(dllimport)
#endif
#else
#define ExportedByZOROmniNotification __attribute__((visibility("default")))
#endif
