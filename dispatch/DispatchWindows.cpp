// The dispatch library's system part on Windows (DispatchOs.h).
//
// FreeLibrary runs a DLL's static destructors under the loader lock, and a thread that ends
// takes that lock to tell the DLLs it is leaving: joining one under it never returns. So the
// handles of a module being unloaded go to a thread of this library, which is never unloaded,
// and are destroyed there once FreeLibrary has returned. When the process is exiting instead,
// Windows has ended every other thread already and starts no new one: the handles are left to
// the process's end.
#include <windows.h>

#include <cstdlib>
#include <new>
#if defined(_MSC_VER)
#include <corecrt_startup.h>
#endif
#include <vector>

#include "DispatchOs.h"
#include "ZOROmniNotificationDispatch.h"

namespace zor_dispatch::os {
namespace {

// Pinned when it is loaded, as the linker's nodelete flag does elsewhere. Any address inside the
// library names it.
const bool PinnedInMemory = [] {
  HMODULE self = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&ZORDispatchOnSystemNotification),
                            &self) != 0;
}();

struct HandlesToDestroy {
  std::vector<QEMOmniNotifApiHandle> handles;
};

DWORD WINAPI DestroyHandles(void* parameter) {
  HandlesToDestroy* work = static_cast<HandlesToDestroy*>(parameter);
  for (QEMOmniNotifApiHandle handle : work->handles) {
    QEMOmniNotifApiDestroy(&handle);
  }
  delete work;
  return 0;
}

}  // namespace

void DestroyAtUnload(const QEMOmniNotifApiHandle* handles, std::size_t count) {
  if (count == 0) {
    return;
  }
  HandlesToDestroy* work = new (std::nothrow) HandlesToDestroy;
  if (work != nullptr) {
    try {
      work->handles.assign(handles, handles + count);
    } catch (...) {
      delete work;
      work = nullptr;
    }
  }
  HANDLE thread =
      work != nullptr ? CreateThread(nullptr, 0, &DestroyHandles, work, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    // No thread (out of memory, or the process is exiting): the connections stay open until the
    // process ends, which is still better than a process that never ends.
    delete work;
    return;
  }
  CloseHandle(thread);
}

void AtProcessExit(void (*step)()) {
#if defined(_MSC_VER)
  // The UCRT's process-wide exit table, which exit runs before any DLL is detached.
  _crt_atexit(step);
#else
  // mingw-w64's msvcrt has no process table for a DLL: its atexit runs at the DLL's detach.
  std::atexit(step);
#endif
}

namespace {

// The release the slot was made with; set once, before the slot exists.
void (*gRelease)(void*) = nullptr;

// Run by the system at the end of each thread whose slot holds a value.
VOID WINAPI ReleaseSlotValue(PVOID value) {
  gRelease(value);
}

}  // namespace

bool KeepUntilThreadEnds(void* value, void (*release)(void*)) {
  static const DWORD slot = [release] {
    gRelease = release;
    return FlsAlloc(&ReleaseSlotValue);
  }();
  return slot != FLS_OUT_OF_INDEXES && FlsSetValue(slot, value) != 0;
}

}  // namespace zor_dispatch::os
