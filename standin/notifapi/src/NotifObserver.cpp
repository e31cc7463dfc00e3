#include "NotifObserver.h"

#include <atomic>

namespace qem::notif {
namespace {

std::atomic<QEMOmniNotifApiObserver> gObserver{nullptr};

}  // namespace

void Observe(QEMOmniNotifApiEvent event, const std::string& detail) {
  const QEMOmniNotifApiObserver observer = gObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  try {
    observer(static_cast<int>(event), detail.c_str());
  } catch (...) {
    // A C observer should not throw; if it does, the I/O thread keeps going.
  }
}

}  // namespace qem::notif

extern "C" void QEMOmniNotifApiSetObserver(QEMOmniNotifApiObserver observer) {
  qem::notif::gObserver.store(observer, std::memory_order_release);
}
