// What the runtime's own sources share and nobody else sees (the library hides every symbol it
// does not mark for export).
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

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

// Reference counts are plain 32-bit integers in the objects' layout (ZORBaseUnknown.h), so that
// it depends on no C++ library; these are the only accesses, all atomic.
#if defined(_MSC_VER) && !defined(__clang__)
static_assert(sizeof(long) == sizeof(int32_t), "the Interlocked functions work on 32-bit long");
inline int32_t LoadCount(const int32_t* count) {
  return __iso_volatile_load32(reinterpret_cast<const volatile int*>(count));
}
inline int32_t IncrementCount(int32_t* count) {
  return _InterlockedIncrement(reinterpret_cast<volatile long*>(count));
}
// Sets *count to `desired` if it holds `expected`; otherwise loads it into `expected`.
inline bool ExchangeCount(int32_t* count, int32_t& expected, int32_t desired) {
  const long previous =
      _InterlockedCompareExchange(reinterpret_cast<volatile long*>(count), desired, expected);
  if (previous == expected) return true;
  expected = static_cast<int32_t>(previous);
  return false;
}
#else
inline int32_t LoadCount(const int32_t* count) {
  return __atomic_load_n(count, __ATOMIC_RELAXED);
}
inline int32_t IncrementCount(int32_t* count) {
  return __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
}
// Sets *count to `desired` if it holds `expected`; otherwise loads it into `expected`. The
// decrement that frees an object must see every earlier use of it, hence acquire and release.
inline bool ExchangeCount(int32_t* count, int32_t& expected, int32_t desired) {
  return __atomic_compare_exchange_n(count, &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}
#endif

// Takes one reference off `count` unless it is 0 already, so that a Release too many neither
// wraps the count nor frees the object a second time. Sets *remaining to the new count (0 for
// a Release too many) and returns true only for the call that took the count from 1 to 0.
inline bool ReleaseReference(int32_t* count, int32_t* remaining) {
  int32_t current = LoadCount(count);
  while (current > 0) {
    if (ExchangeCount(count, current, current - 1)) {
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
