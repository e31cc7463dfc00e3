// The runtime's allocation header: the global allocation functions, and the C runtime's new
// handler, which ucrtbase.dll keeps.
#pragma once

#include <vcruntime_new.h>

#ifdef __cplusplus
extern "C" {
typedef int(__cdecl* _PNH)(size_t);
_ACRTIMP int __cdecl _callnewh(size_t size);
_ACRTIMP _PNH __cdecl _query_new_handler(void);
_ACRTIMP _PNH __cdecl _set_new_handler(_PNH handler);
}
#endif
