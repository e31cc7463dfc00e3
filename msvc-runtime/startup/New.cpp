// The global allocation functions, which Microsoft's static runtime gives each module: the C
// runtime's heap, the C runtime's new handler on failure, then std::bad_alloc.
#include <malloc.h>
#include <new.h>
#include <stdlib.h>
#include <vcruntime_exception.h>

namespace {
void* allocate(size_t size) {
  // A new of zero bytes must still yield a non-null pointer of its own, which malloc(0) need not
  // give, so 0 becomes 1.
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    if (void* block = malloc(size)) {
      return block;
    }
    // Non-zero means the new handler ran and may have freed memory, so malloc is tried again; zero
    // means no handler is set or it gave up. The loop ends only with a block or an exception.
    if (_callnewh(size) == 0) {
      throw std::bad_alloc();
    }
  }
}

void* allocateAligned(size_t size, std::align_val_t alignment) {
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    // _aligned_malloc keeps its bookkeeping ahead of the address it returns, so free does not
    // accept that address. The alignment must be a power of two.
    if (void* block = _aligned_malloc(size, static_cast<size_t>(alignment))) {
      return block;
    }
    if (_callnewh(size) == 0) {
      throw std::bad_alloc();
    }
  }
}
}  // namespace

void* __cdecl operator new(size_t size) {
  return allocate(size);
}
void* __cdecl operator new[](size_t size) {
  return allocate(size);
}
void* __cdecl operator new(size_t size, std::nothrow_t const&) noexcept {
  // Reusing the throwing path still gives the new handler its chance. Catching everything also
  // covers an exception from the handler itself, which would otherwise end the program at
  // noexcept.
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* __cdecl operator new[](size_t size, std::nothrow_t const&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// A null block is allowed: free ignores it.
void __cdecl operator delete(void* block) noexcept {
  free(block);
}
void __cdecl operator delete[](void* block) noexcept {
  free(block);
}
void __cdecl operator delete(void* block, std::nothrow_t const&) noexcept {
  free(block);
}
void __cdecl operator delete[](void* block, std::nothrow_t const&) noexcept {
  free(block);
}
// The size goes unused, since the heap knows each block's length.
void __cdecl operator delete(void* block, size_t) noexcept {
  free(block);
}
void __cdecl operator delete[](void* block, size_t) noexcept {
  free(block);
}

void* __cdecl operator new(size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* __cdecl operator new[](size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* __cdecl operator new(size_t size, std::align_val_t alignment,
                           std::nothrow_t const&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* __cdecl operator new[](size_t size, std::align_val_t alignment,
                             std::nothrow_t const&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
// The alignment goes unused: _aligned_free finds the underlying block from what _aligned_malloc
// stored, and ignores null.
void __cdecl operator delete(void* block, std::align_val_t) noexcept {
  _aligned_free(block);
}
void __cdecl operator delete[](void* block, std::align_val_t) noexcept {
  _aligned_free(block);
}
void __cdecl operator delete(void* block, std::align_val_t, std::nothrow_t const&) noexcept {
  _aligned_free(block);
}
void __cdecl operator delete[](void* block, std::align_val_t, std::nothrow_t const&) noexcept {
  _aligned_free(block);
}
void __cdecl operator delete(void* block, size_t, std::align_val_t) noexcept {
  _aligned_free(block);
}
void __cdecl operator delete[](void* block, size_t, std::align_val_t) noexcept {
  _aligned_free(block);
}
