// wine's eh.h, with terminate in C linkage: ucrtbase.dll exports it under its plain name, and
// libc++ calls it from std::terminate.
#pragma once

#define terminate __zor_wine_terminate
#include_next <eh.h>
#undef terminate

extern "C" {
_ACRTIMP __declspec(noreturn) void __cdecl terminate(void);
}
