// Whether the test runs under wine rather than on Windows itself, for the few cases where wine
// differs from Windows' documented behaviour: those are skipped there, with the reason.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace notif_test {

inline bool RunningUnderWine() {
#if defined(_WIN32)
  // Wine's ntdll exports its version; Windows' has no such function.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace notif_test
