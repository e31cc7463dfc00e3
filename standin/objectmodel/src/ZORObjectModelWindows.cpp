/*
 * Identifies a module by its handle, looked up without raising the module's reference count, so
 * callers have nothing to release.
 */
#include <windows.h>

#include "ZORObjectModelOs.h"

namespace zor_objectmodel::os {

const void* ModuleOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace zor_objectmodel::os
