// What the runtime's own sources share and nobody else sees (the library hides every symbol it
// does not mark for export).
#pragma once

#include <atomic>
#include <cstdint>

#include "objectmodel/ZORMetaClass.h"
#include "win/ZORWinTypes.h"

namespace zor_objectmodel {

// Chains longer than this are treated as broken (a cycle) rather than walked forever.
constexpr int kMaxMetaClassDepth = 256;

// The all-zero identifier, which marks "no identifier".
const GUID& NullGuid();
inline bool IsNullGuid(const GUID& id) {
  return id == NullGuid();
}

// A copy of `text` made with malloc (released with free), or null when `text` is null or memory
// runs out.
char* CopyText(const char* text);

// Takes one reference off `count` unless it is 0 already, so that a Release too many neither
// wraps the count nor frees the object a second time. Sets *remaining to the new count (0 for
// a Release too many) and returns true only for the call that took the count from 1 to 0.
inline bool ReleaseReference(std::atomic<int32_t>& count, int32_t* remaining) {
  int32_t current = count.load(std::memory_order_relaxed);
  while (current > 0) {
    if (count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      *remaining = current - 1;
      return current == 1;
    }
  }
  *remaining = 0;
  return false;
}

// Objects of ZORBaseUnknown (and derived classes) alive now.
std::atomic<long>& LiveObjectCount();

// How many of the next ZORBaseUnknown allocations are to fail (the test-only build sets it).
std::atomic<int>& PendingAllocationFailures();
// The same for ZORMetaClass allocations.
std::atomic<int>& PendingMetaClassAllocationFailures();
// Takes one failure off `pending`; true when there was one, so the allocation is to fail.
bool TakePendingFailure(std::atomic<int>& pending);

// ZORMetaClass objects alive now.
std::atomic<long>& LiveMetaClassCount();

// The dictionary's entries (for the test hooks).
long DictionaryEntryCount();

// A meta-class the runtime itself needs: made with the class's own operator new and never
// null. When even that small allocation fails the process cannot go on, so it stops.
ZORMetaClass* MakeRuntimeMetaClass(const GUID* id, const char* className,
                                   ZORMetaClass* baseMetaClass, ZORMetaClass* implMetaClass,
                                   ENUMTypeOfClass typeOfClass);

}  // namespace zor_objectmodel
