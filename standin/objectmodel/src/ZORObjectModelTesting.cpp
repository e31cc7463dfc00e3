/*
 * Keeps the process-wide object counts and the pending allocation failures, and lets tests read
 * the former and set the latter. The accessors return references to function-local statics, so
 * they work even when called from another file's static initialiser.
 */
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
    // A failed exchange reloads failures, so the loop tests the fresh value: with 1 pending and
    // two threads here, just one gets true.
    if (pending.compare_exchange_weak(failures, failures - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace zor_objectmodel

void ZORObjectModelTesting_FailAllocations(int count) {
  // Replaces what is still pending instead of adding to it.
  zor_objectmodel::PendingAllocationFailures().store(count > 0 ? count : 0);
}

long ZORObjectModelTesting_LiveObjects() {
  return zor_objectmodel::LiveObjectCount().load();
}

void ZORObjectModelTesting_FailMetaClassAllocations(int count) {
  zor_objectmodel::PendingMetaClassAllocationFailures().store(count > 0 ? count : 0);
}

long ZORObjectModelTesting_LiveMetaClasses() {
  return zor_objectmodel::LiveMetaClassCount().load();
}

long ZORObjectModelTesting_DictionaryEntries() {
  return zor_objectmodel::DictionaryEntryCount();
}
