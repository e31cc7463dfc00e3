// Visibility of the platform libraries' entry points.
//
// Each platform library compiles with ZOR_BUILDING_<LIBRARY> defined, so that on Windows its
// own declarations export and everybody else's import. Elsewhere the libraries are built with
// hidden visibility and these macros mark what stays visible.
//
// On Windows, a DLL whose exports a .def file lists marks nothing itself (ZOR_DLL_LISTED): a
// class marked for export would export every member and more besides (implicit copy and move
// members, deleting destructors, type information), whatever the list says. The lists hold
// names as each C++ ABI decorates them: X.def for mingw-w64, X.msvc.def for Visual C++ and
// clang-cl.
#pragma once

#if defined(_WIN32)
#define ZOR_DLL_EXPORT __declspec(dllexport)
#define ZOR_DLL_IMPORT __declspec(dllimport)
#define ZOR_DLL_LISTED
#else
#define ZOR_DLL_EXPORT __attribute__((visibility("default")))
#define ZOR_DLL_IMPORT __attribute__((visibility("default")))
#define ZOR_DLL_LISTED __attribute__((visibility("default")))
#endif

#if defined(ZOR_BUILDING_OBJECTMODEL)
#define ExportedByZORObjectModel ZOR_DLL_LISTED
#else
#define ExportedByZORObjectModel ZOR_DLL_IMPORT
#endif

#if defined(ZOR_BUILDING_SYSTEM)
#define ExportedByZORSystem ZOR_DLL_LISTED
#else
#define ExportedByZORSystem ZOR_DLL_IMPORT
#endif

#if defined(ZOR_BUILDING_HTTP)
#define ExportedByZORHttp ZOR_DLL_EXPORT
#else
#define ExportedByZORHttp ZOR_DLL_IMPORT
#endif

#if defined(ZOR_BUILDING_NOTIFAPI)
#define ExportedByQEMOmniNotifApi ZOR_DLL_EXPORT
#else
#define ExportedByQEMOmniNotifApi ZOR_DLL_IMPORT
#endif
