/*
 * Converts between UTF-8 and UTF-16 with the Win32 calls, each function in two passes: the first
 * call, given no buffer, returns the size needed, and the second fills a string of exactly that
 * size.
 */
#include "ZORWideText.h"

#include <windows.h>

#include <climits>

namespace zor::text {

std::string Utf8FromWide(std::wstring_view wide) {
  // The API takes int lengths and fails on a length of 0, so empty and larger inputs both return
  // empty here.
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
  const int length = static_cast<int>(wide.size());
  // Flags 0: an unpaired surrogate becomes U+FFFD instead of failing the whole conversion.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &utf8[0], bytes, nullptr, nullptr);
  return utf8;
}

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
  const int length = static_cast<int>(utf8.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, &wide[0], units);
  return wide;
}

}  // namespace zor::text
