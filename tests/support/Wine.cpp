/*
 * Detects wine by an export of the ntdll already loaded in the process; other platforms answer
 * false.
 */
#include "Wine.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zor_test {

bool RunningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace zor_test
