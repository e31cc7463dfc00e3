// Test hooks of the system library, in its test-only build (ZORSystemTesting) alone: the shipped
// library has none of them.
#pragma once

#include "system/ZORSystemExport.h"

// From now on QEMSysTSGetArg searches `argv[0..argc-1]` (copied; argv[0] is the program name,
// a null element reads as an empty argument) instead of the process's own command line.
ExportedByZORSystem void ZORSystemTesting_SetCommandLine(int argc, const char* const* argv);

// QEMSysTSGetArg searches the process's own command line again.
ExportedByZORSystem void ZORSystemTesting_ResetCommandLine();

// From now on the `nth` allocating step of the JSON writer (1: the next one; every constructor,
// copy, Set, Add and SaveAsJSON is one) fails as if memory ran out, once; 0 makes none fail.
// Counted over all threads.
ExportedByZORSystem void ZORSystemTesting_FailJsonAllocation(int nth);
