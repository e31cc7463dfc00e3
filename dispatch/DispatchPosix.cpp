// The dispatch library's system part on POSIX systems (DispatchOs.h). dlclose runs a library's
// static destructors under the dynamic linker's own lock, which a thread does not need to end.
#include <cstdlib>

#include "DispatchOs.h"

namespace zor_dispatch::os {

void AtProcessExit(void (*step)()) {
  std::atexit(step);
}

void DestroyAtUnload(const QEMOmniNotifApiHandle* handles, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    QEMOmniNotifApiHandle handle = handles[i];
    QEMOmniNotifApiDestroy(&handle);
  }
}

}  // namespace zor_dispatch::os
