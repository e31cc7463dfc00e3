#include "NotifProcess.h"

namespace qem::notif {

// At exit() the other threads still run, and the library's threads may still finish.
bool ProcessIsExiting() {
  return false;
}

}  // namespace qem::notif
