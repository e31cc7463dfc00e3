// A console program's entry point: the C runtime's arguments and environment, the module's
// initialisers, main, then exit, which runs the process's exit table (the program's static
// destructors and whatever a DLL registered there) before any DLL is detached.
#include <corecrt_startup.h>
#include <stdlib.h>

#include "StartupCommon.h"

extern "C" {
int main(int argc, char** argv, char** envp);
_ACRTIMP int* __cdecl __p___argc(void);
_ACRTIMP char*** __cdecl __p___argv(void);
}

extern "C" int mainCRTStartup() {
  zor_startup_seed_cookie();
  _set_app_type(_crt_console_app);
  _configure_narrow_argv(_crt_argv_unexpanded_arguments);
  _initialize_narrow_environment();
  if (!zor_startup_module_init(false)) {
    _exit(255);
  }
  exit(main(*__p___argc(), *__p___argv(), _get_initial_narrow_environment()));
}
