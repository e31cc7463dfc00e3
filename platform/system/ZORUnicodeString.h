// ZORUnicodeString: the platform's Unicode string value.
//
// The text is held as UTF-8. Positions and lengths count bytes of that text; the narrow text
// handed out is the same UTF-8, NUL-terminated, and stays valid while the string is unchanged.
// Equality and ordering compare the bytes, so two strings are equal exactly when neither is
// less than the other.
#pragma once

#include <string>

#include "ZORPlatformExport.h"

class ExportedByZORSystem ZORUnicodeString {
 public:
  ZORUnicodeString();
  // A null text gives the empty string.
  ZORUnicodeString(const char* text);  // NOLINT(google-explicit-constructor): a value type
  ZORUnicodeString(const ZORUnicodeString& other);
  ZORUnicodeString(ZORUnicodeString&& other) noexcept;
  ~ZORUnicodeString();

  ZORUnicodeString& operator=(const char* text);
  ZORUnicodeString& operator=(const ZORUnicodeString& other);
  ZORUnicodeString& operator=(ZORUnicodeString&& other) noexcept;

  // Content equality; a null text counts as the empty text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const;
  bool operator==(const ZORUnicodeString& other) const;
  bool operator!=(const ZORUnicodeString& other) const;
  // A strict weak order consistent with operator==.
  bool operator<(const ZORUnicodeString& other) const;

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
  // `what` changes nothing. Returns the number of replacements.
  int ReplaceAll(const ZORUnicodeString& what, const ZORUnicodeString& with);
  void Append(const ZORUnicodeString& text);
  // Lower-cases ASCII letters; other characters are kept.
  void ToLower();

  int GetLengthInChar() const;
  bool IsEmpty() const;

 private:
  std::string _Text;
};

// A new string: `text` (null gives nothing) followed by `str`.
ExportedByZORSystem ZORUnicodeString operator+(const char* text, const ZORUnicodeString& str);
