// The DLL's entry point, which only records how the DLL is being unloaded: the C runtime calls it
// before it destroys the module's static objects.
#include <windows.h>

#include <atomic>

#include "ZOROmniNotificationModuleOs.h"

namespace {

std::atomic<bool> ProcessEnding{false};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  // At DLL_PROCESS_DETACH a non-null `reserved` means the process is ending; null, FreeLibrary.
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    ProcessEnding.store(true);
  }
  return TRUE;
}

namespace zor_module::os {

bool ProcessIsEnding() {
  return ProcessEnding.load();
}

}  // namespace zor_module::os
