/*
 * Looks for wine's own export in ntdll once and keeps the answer for later calls.
 */
#include "RunningUnderWine.h"

#include <windows.h>

namespace zor_test {

bool RunningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace zor_test
