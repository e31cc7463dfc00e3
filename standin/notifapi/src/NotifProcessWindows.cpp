#include <windows.h>

#include <atomic>

#include "NotifProcess.h"

namespace {

std::atomic<bool> g_processExiting{false};

}  // namespace

// Called before the library's static destructors; a non-null `reserved` at PROCESS_DETACH says
// that the process is exiting (its other threads are gone already) rather than the library
// being freed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) g_processExiting = true;
  return TRUE;
}

namespace qem::notif {

bool ProcessIsExiting() {
  return g_processExiting;
}

}  // namespace qem::notif
