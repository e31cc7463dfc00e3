// The process environment and command line.
#pragma once

#include "system/ZORSystemExport.h"
#include "system/ZORUnicodeString.h"
#include "win/ZORWinTypes.h"

// The value of environment variable `name`, or null when it is unset. The text belongs to the
// environment: the caller does not release it, and it stays valid until the variable changes.
ExportedByZORSystem const char* ZORGetEnv(const char* name);

// Sets *value to a copy of the value of `name`, allocated with malloc for the caller to release
// with free, or to null when the variable is unset. Returns S_OK when a value was found, E_FAIL
// when the variable is unset, E_OUTOFMEMORY or E_INVALIDARG otherwise.
ExportedByZORSystem HRESULT ZORGetEnvValue(const char* name, char** value);

// Looks the named argument up on the process's command line, accepting "-Name value" and
// "-Name=value" (the name matched exactly, case included). `value` gets the argument's value,
// or the empty string when the argument is absent or has no value.
//   firstIndex: in, the index of the first argument searched (1 skips the program name; values
//               below 1 count as 1).
//   foundIndex: out, the index at which the argument was found; unchanged when absent.
// Returns 0 when found, -1 when absent.
ExportedByZORSystem long QEMSysTSGetArg(const char* name, int& firstIndex, int& foundIndex,
                                        ZORUnicodeString& value);
