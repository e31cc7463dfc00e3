// The test hooks, compiled only into the test-only build of the runtime (ZORObjectModelTesting),
// beside the runtime's own sources, whose internal state they reach.
#include "ZORObjectModelTesting.h"

#include "ZORObjectModelInternal.h"

void ZORObjectModelTesting_FailAllocations(int count) {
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
