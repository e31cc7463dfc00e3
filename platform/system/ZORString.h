// ZORString: the platform's narrow string value (UTF-8 text, NUL-terminated).
#pragma once

#include <string>

#include "ZORPlatformExport.h"

class ExportedByZORSystem ZORString {
 public:
  ZORString();
  // A null text gives the empty string.
  ZORString(const char* text);  // NOLINT(google-explicit-constructor): a value type
  ZORString(const ZORString& other);
  ZORString(ZORString&& other) noexcept;
  ~ZORString();

  ZORString& operator=(const char* text);
  ZORString& operator=(const ZORString& other);
  ZORString& operator=(ZORString&& other) noexcept;

  // Content equality; a null text counts as the empty text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const;
  bool operator==(const ZORString& other) const;
  bool operator!=(const ZORString& other) const;
  bool operator<(const ZORString& other) const;

  // Valid while the string is unchanged.
  operator const char*() const;  // NOLINT(google-explicit-constructor)
  const char* ConvertToChar() const;

  // A new string: this text followed by `text` (null appends nothing).
  ZORString operator+(const char* text) const;

  int GetLengthInChar() const;
  bool IsEmpty() const;

 private:
  std::string _Text;
};
