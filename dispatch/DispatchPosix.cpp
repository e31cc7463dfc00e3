// The dispatch library's system part on POSIX systems (DispatchOs.h). dlclose runs a library's
// static destructors under the dynamic linker's own lock, which a thread does not need to end.
#include <pthread.h>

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

bool KeepUntilThreadEnds(void* value, void (*release)(void*)) {
  struct Slot {
    pthread_key_t key;
    bool made;
  };
  static const Slot slot = [release] {
    Slot made{};
    made.made = pthread_key_create(&made.key, release) == 0;
    return made;
  }();
  return slot.made && pthread_setspecific(slot.key, value) == 0;
}

}  // namespace zor_dispatch::os
