/*
 * Identifies a loaded module by its base address, as dladdr reports it.
 */
#include <dlfcn.h>

#include "ZORObjectModelOs.h"

namespace zor_objectmodel::os {

const void* ModuleOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

}  // namespace zor_objectmodel::os
