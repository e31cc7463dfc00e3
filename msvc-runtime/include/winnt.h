// wine's winnt.h, without its own _InterlockedCompareExchange128: with clang-cl that name is a
// compiler builtin, as it is with Microsoft's compiler, and wine's inline definition collides.
#pragma once

#define _InterlockedCompareExchange128 __zor_wine_InterlockedCompareExchange128
#include_next <winnt.h>
#undef _InterlockedCompareExchange128
