// Initialiser tables and the module's exit table. Microsoft's static runtime does the same for
// every module it links; wine's ucrtbase.dll exports the table functions it relies on.
#include "StartupCommon.h"

#include <corecrt_startup.h>
#include <stdlib.h>
#include <vcruntime_typeinfo.h>

extern "C" {
_ACRTIMP void __cdecl _initterm(ZorStartupVoidFn* first, ZorStartupVoidFn* last);
_ACRTIMP int __cdecl _initterm_e(ZorStartupIntFn* first, ZorStartupIntFn* last);

#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XIA")) ZorStartupIntFn __xi_a[] = {nullptr};
__declspec(allocate(".CRT$XIZ")) ZorStartupIntFn __xi_z[] = {nullptr};
__declspec(allocate(".CRT$XCA")) ZorStartupVoidFn __xc_a[] = {nullptr};
__declspec(allocate(".CRT$XCZ")) ZorStartupVoidFn __xc_z[] = {nullptr};

// The compiler references it from every module that uses floating point.
int _fltused = 0x9875;
}

namespace {
bool gIsDll = false;
_onexit_table_t gModuleExitTable;

int __cdecl freeTypeNames() {
  __std_type_info_destroy_list(&__type_info_root_node);
  return 0;
}
}  // namespace

bool zor_startup_module_init(bool isDll) {
  gIsDll = isDll;
  if (isDll) {
    _initialize_onexit_table(&gModuleExitTable);
    _register_onexit_function(&gModuleExitTable, freeTypeNames);
  } else {
    _crt_atexit([] { freeTypeNames(); });
  }
  if (_initterm_e(__xi_a, __xi_z) != 0) {
    return false;
  }
  _initterm(__xc_a, __xc_z);
  return true;
}

void zor_startup_module_exit() {
  _execute_onexit_table(&gModuleExitTable);
}

extern "C" int __cdecl atexit(void(__cdecl* function)(void)) {
  if (!gIsDll) {
    return _crt_atexit(function);
  }
  return _register_onexit_function(&gModuleExitTable, reinterpret_cast<_onexit_t>(function));
}
