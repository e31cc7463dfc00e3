// The global allocation functions as the Visual C++ runtime declares them. Their definitions
// are in our start-up library (msvc-runtime/startup), as they are in Microsoft's static runtime.
#pragma once

#include <vcruntime.h>

#ifdef __cplusplus

extern "C++" {

namespace std {
struct nothrow_t {
  // Explicit, so a bare {} cannot turn into a nothrow_t and pick a non-throwing overload by
  // accident.
  explicit nothrow_t() = default;
};
extern nothrow_t const nothrow;
// A distinct type with no implicit conversion from size_t: it keeps operator delete(void*, size_t)
// and operator delete(void*, std::align_val_t) apart, so 32 passed as a size is not taken for an
// alignment.
enum class align_val_t : size_t {};
}  // namespace std

[[nodiscard]] void* __cdecl operator new(size_t size);
// Reports failure as a null return, which the caller must check; the form above throws instead.
[[nodiscard]] void* __cdecl operator new(size_t size, std::nothrow_t const&) noexcept;
[[nodiscard]] void* __cdecl operator new[](size_t size);
[[nodiscard]] void* __cdecl operator new[](size_t size, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* block) noexcept;
// A new expression that used std::nothrow calls this when the constructor throws; a plain delete
// expression does not.
void __cdecl operator delete(void* block, std::nothrow_t const&) noexcept;
void __cdecl operator delete[](void* block) noexcept;
void __cdecl operator delete[](void* block, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* block, size_t size) noexcept;
void __cdecl operator delete[](void* block, size_t size) noexcept;

// A block from these forms must go back through an aligned delete: New.cpp takes it from
// _aligned_malloc, and plain free cannot release it.
[[nodiscard]] void* __cdecl operator new(size_t size, std::align_val_t alignment);
[[nodiscard]] void* __cdecl operator new(size_t size, std::align_val_t alignment,
                                         std::nothrow_t const&) noexcept;
[[nodiscard]] void* __cdecl operator new[](size_t size, std::align_val_t alignment);
[[nodiscard]] void* __cdecl operator new[](size_t size, std::align_val_t alignment,
                                           std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* block, std::align_val_t alignment) noexcept;
void __cdecl operator delete(void* block, std::align_val_t alignment,
                             std::nothrow_t const&) noexcept;
void __cdecl operator delete[](void* block, std::align_val_t alignment) noexcept;
void __cdecl operator delete[](void* block, std::align_val_t alignment,
                               std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* block, size_t size, std::align_val_t alignment) noexcept;
void __cdecl operator delete[](void* block, size_t size, std::align_val_t alignment) noexcept;

#ifndef __PLACEMENT_NEW_INLINE
#define __PLACEMENT_NEW_INLINE
// The size is ignored: the caller must supply enough suitably aligned storage.
[[nodiscard]] inline void* __cdecl operator new(size_t, void* where) noexcept {
  return where;
}
// Called if a constructor throws during placement new; it releases nothing, since the storage
// stays the caller's.
inline void __cdecl operator delete(void*, void*) noexcept {}
#endif
#ifndef __PLACEMENT_VEC_NEW_INLINE
#define __PLACEMENT_VEC_NEW_INLINE
[[nodiscard]] inline void* __cdecl operator new[](size_t, void* where) noexcept {
  return where;
}
inline void __cdecl operator delete[](void*, void*) noexcept {}
#endif

}  // extern "C++"

#endif  // __cplusplus
