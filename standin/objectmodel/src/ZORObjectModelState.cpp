// The runtime's counters and its allocation-failure switches. Only the test-only build of the
// library (testing/) reaches them from outside.
#include "ZORObjectModelInternal.h"

namespace zor_objectmodel {

std::atomic<long>& LiveObjectCount() {
  static std::atomic<long> count{0};
  return count;
}

std::atomic<int>& PendingAllocationFailures() {
  static std::atomic<int> pending{0};
  return pending;
}

std::atomic<int>& PendingMetaClassAllocationFailures() {
  static std::atomic<int> pending{0};
  return pending;
}

std::atomic<long>& LiveMetaClassCount() {
  static std::atomic<long> count{0};
  return count;
}

bool TakePendingFailure(std::atomic<int>& pending) {
  int failures = pending.load(std::memory_order_relaxed);
  while (failures > 0) {
    if (pending.compare_exchange_weak(failures, failures - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace zor_objectmodel
