// Test hooks of the system library. Tests only: a shipped host never calls these.
#pragma once

#include "ZORPlatformExport.h"

// From now on QEMSysTSGetArg searches `argv[0..argc-1]` (copied; argv[0] is the program name,
// a null element reads as an empty argument) instead of the process's own command line.
ExportedByZORSystem void ZORSystemTesting_SetCommandLine(int argc, const char* const* argv);

// QEMSysTSGetArg searches the process's own command line again.
ExportedByZORSystem void ZORSystemTesting_ResetCommandLine();
