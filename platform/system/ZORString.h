// ZORString: the platform's narrow string value (UTF-8 text, NUL-terminated).
//
// Layout: a pointer to the text and two sizes, the same under every compiler and C++ library,
// since hosts build these values and pass them to the system library. Every member that
// touches the text is compiled into the system library, which alone allocates and frees it:
// a string made, copied or destroyed by a host's code is still handled by the library.
//
// Running out of memory throws std::bad_alloc; the string is then unchanged (strong guarantee).
// Moves, destruction, comparisons and the text access never throw.
#pragma once

#include <cstddef>

#include "system/ZORSystemExport.h"

class ExportedByZORSystem ZORString {
 public:
  ZORString() noexcept;
  // A null text gives the empty string.
  ZORString(const char* text);  // NOLINT(google-explicit-constructor): a value type
  ZORString(const ZORString& other);
  // Leaves `other` empty.
  ZORString(ZORString&& other) noexcept;
  ~ZORString();

  // `text` may point into this string's own text.
  ZORString& operator=(const char* text);
  ZORString& operator=(const ZORString& other);
  // Leaves `other` empty.
  ZORString& operator=(ZORString&& other) noexcept;

  // Content equality; a null text counts as the empty text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const;
  bool operator==(const ZORString& other) const;
  bool operator!=(const ZORString& other) const;
  // Byte order (as unsigned char), consistent with operator==.
  bool operator<(const ZORString& other) const;

  // Never null; valid while the string is unchanged.
  operator const char*() const;  // NOLINT(google-explicit-constructor)
  const char* ConvertToChar() const;

  // A new string: this text followed by `text` (null appends nothing).
  ZORString operator+(const char* text) const;

  // In bytes.
  int GetLengthInChar() const;
  bool IsEmpty() const;

 private:
  // Null for the empty text; otherwise `_Capacity` bytes and a NUL, `_Length` of them used.
  char* _pText;
  std::size_t _Length;
  std::size_t _Capacity;
};
