#include "ZORObjectModelTesting.h"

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

}  // namespace zor_objectmodel

void ZORObjectModelTesting_FailAllocations(int count) {
  zor_objectmodel::PendingAllocationFailures().store(count > 0 ? count : 0);
}

long ZORObjectModelTesting_LiveObjects() {
  return zor_objectmodel::LiveObjectCount().load();
}
