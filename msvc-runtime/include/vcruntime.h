// The few definitions of the Visual C++ runtime's base header that our other headers and the
// C++ library build on. The C runtime's own definitions are wine's.
#pragma once

#include <corecrt.h>

#ifndef _HAS_EXCEPTIONS
#define _HAS_EXCEPTIONS 1
#endif

#ifndef _VCRTIMP
#define _VCRTIMP __declspec(dllimport)
#endif

#ifndef _CRT_STRINGIZE
#define _CRT_STRINGIZE_(x) #x
#define _CRT_STRINGIZE(x) _CRT_STRINGIZE_(x)
#endif
