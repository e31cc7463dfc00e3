// A DLL's entry point. As with Microsoft's runtime: at attach the module's initialisers run
// before its DllMain; at detach DllMain runs first, then what the module registered with
// atexit (its static destructors among them), newest first.
#include <windows.h>

#include "StartupCommon.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

// A DLL without a DllMain of its own gets this one.
extern "C" BOOL WINAPI __zor_default_DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
#pragma comment(linker, "/alternatename:DllMain=__zor_default_DllMain")

extern "C" BOOL WINAPI _DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    zor_startup_seed_cookie();
    if (!zor_startup_module_init(true)) {
      return FALSE;
    }
    if (!DllMain(instance, reason, reserved)) {
      zor_startup_module_exit();
      return FALSE;
    }
    return TRUE;
  }
  BOOL const result = DllMain(instance, reason, reserved);
  if (reason == DLL_PROCESS_DETACH) {
    zor_startup_module_exit();
  }
  return result;
}
