// How a library's entry points are marked, for every library of ours and of the platform. Each
// library has one header of its own that names its macro from these (ExportedByZORSystem in
// system/ZORSystemExport.h, and so on): it compiles with ZOR_BUILDING_<LIBRARY> defined, so that
// on Windows its own declarations export and everybody else's import. Elsewhere the libraries
// are built with hidden visibility and these macros mark what stays visible.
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
