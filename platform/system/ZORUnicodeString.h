// ZORUnicodeString: the platform's Unicode string value.
//
// The text is held as UTF-8. Positions and lengths count bytes of that text; the narrow text
// handed out is the same UTF-8, NUL-terminated, and stays valid while the string is unchanged.
// Equality and ordering compare the bytes, so two strings are equal exactly when neither is
// less than the other.
//
// Layout: a pointer to the text and two sizes, the same under every compiler and C++ library,
// since hosts build these values and pass them to the system library by value. Every member that
// touches the text is compiled into the system library, which alone allocates and frees it.
//
// Running out of memory throws std::bad_alloc; the string is then unchanged (strong guarantee),
// and so are the operands of the operations that make a new string. Moves, destruction,
// comparisons, searches, ToLower and the text access never throw.
#pragma once

#include <cstddef>

#include "system/ZORSystemExport.h"

class ExportedByZORSystem ZORUnicodeString {
 public:
  ZORUnicodeString() noexcept;
  // A null text gives the empty string.
  ZORUnicodeString(const char* text);  // NOLINT(google-explicit-constructor): a value type
  ZORUnicodeString(const ZORUnicodeString& other);
  // Leaves `other` empty.
  ZORUnicodeString(ZORUnicodeString&& other) noexcept;
  ~ZORUnicodeString();

  // `text` may point into this string's own text.
  ZORUnicodeString& operator=(const char* text);
  ZORUnicodeString& operator=(const ZORUnicodeString& other);
  // Leaves `other` empty.
  ZORUnicodeString& operator=(ZORUnicodeString&& other) noexcept;

  // Content equality; a null text counts as the empty text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const;
  bool operator==(const ZORUnicodeString& other) const;
  bool operator!=(const ZORUnicodeString& other) const;
  // A strict weak order consistent with operator==.
  bool operator<(const ZORUnicodeString& other) const;

  // Never null.
  operator const char*() const;  // NOLINT(google-explicit-constructor)
  const char* ConvertToChar() const;

  // A new string: this text followed by `text` (null appends nothing).
  ZORUnicodeString operator+(const char* text) const;
  ZORUnicodeString operator+(const ZORUnicodeString& other) const;

  // 0-based position of the first occurrence of `text` at or after `from`, or -1.
  int FindPosition(const ZORUnicodeString& text, int from) const;
  // The `length` characters starting at `start`, clipped to the string; empty when out of range.
  ZORUnicodeString SubString(int start, int length) const;
  // Replaces every occurrence of `what` (left to right, not overlapping) by `with`. An empty
  // `what` changes nothing. Either may be this string. Returns the number of replacements
  // (clipped to INT_MAX).
  int ReplaceAll(const ZORUnicodeString& what, const ZORUnicodeString& with);
  // `text` may be this string.
  void Append(const ZORUnicodeString& text);
  // Lower-cases ASCII letters; other characters are kept.
  void ToLower();

  int GetLengthInChar() const;
  bool IsEmpty() const;

 private:
  // Null for the empty text; otherwise `_Capacity` bytes and a NUL, `_Length` of them used.
  char* _pText;
  std::size_t _Length;
  std::size_t _Capacity;
};

// A new string: `text` (null gives nothing) followed by `str`.
ExportedByZORSystem ZORUnicodeString operator+(const char* text, const ZORUnicodeString& str);
