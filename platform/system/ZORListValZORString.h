// ZORListValZORString: a list of ZORString values, indexed from 1.
//
// Layout: a pointer to the elements, two sizes and the scratch string, the same under every
// compiler and C++ library. Hosts build lists and pass them by value; under the Windows x64
// calling convention the function called destroys such an argument, in whichever module it
// lives. Every member that touches the elements is compiled into the system library, which
// alone allocates and frees them, so that is sound whoever runs the destructor.
//
// Running out of memory throws std::bad_alloc; the list is then unchanged (strong guarantee).
// Moves, destruction, Size, indexing and RemoveAll never throw.
#pragma once

#include <cstddef>

#include "system/ZORString.h"
#include "system/ZORSystemExport.h"

class ExportedByZORSystem ZORListValZORString {
 public:
  ZORListValZORString() noexcept;
  ZORListValZORString(const ZORListValZORString& other);
  // Leaves `other` empty.
  ZORListValZORString(ZORListValZORString&& other) noexcept;
  ZORListValZORString& operator=(const ZORListValZORString& other);
  // Leaves `other` empty.
  ZORListValZORString& operator=(ZORListValZORString&& other) noexcept;
  ~ZORListValZORString();

  int Size() const;
  // Element `index`, 1 to Size(). An index outside that range gives a scratch empty string
  // that belongs to the list and is not one of its elements. The reference stays valid until
  // the list changes (Append may move the elements).
  ZORString& operator[](int index);
  const ZORString& operator[](int index) const;

  // `value` may be one of this list's elements.
  void Append(const ZORString& value);
  void RemoveAll();

 private:
  // Room for `_Capacity` elements, of which the first `_Length` are constructed; null when
  // `_Capacity` is 0.
  ZORString* _pItems;
  std::size_t _Length;
  std::size_t _Capacity;
  ZORString _OutOfRange;
};
