// wine's stdio.h, with the locale-taking formatting functions of the UCRT, on the same common
// entry point as the others.
#pragma once

#include_next <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
// With the legacy termination option a full buffer gets no terminator: for size 4, "abcd" returns
// 4 unterminated, and "abcde" stores four characters and returns -1. Callers must terminate the
// buffer themselves.
static inline int __cdecl _vsnprintf_l(char* buffer, size_t size, const char* format,
                                       _locale_t locale, va_list args) {
  int ret = __stdio_common_vsprintf(
      _CRT_INTERNAL_LOCAL_PRINTF_OPTIONS | _CRT_INTERNAL_PRINTF_LEGACY_VSPRINTF_NULL_TERMINATION,
      buffer, size, format, locale, args);
  return ret < 0 ? -1 : ret;
}
static inline int __cdecl _vsprintf_l(char* buffer, const char* format, _locale_t locale,
                                      va_list args) {
  // The largest size_t stands for no limit, so the caller must provide room for the whole result
  // and its terminator.
  return _vsnprintf_l(buffer, (size_t)-1, format, locale, args);
}
static inline int __cdecl _snprintf_l(char* buffer, size_t size, const char* format,
                                      _locale_t locale, ...) {
  va_list args;
  // va_start names `locale` because it is the last parameter before the variable ones.
  va_start(args, locale);
  int ret = _vsnprintf_l(buffer, size, format, locale, args);
  va_end(args);
  return ret;
}
static inline int __cdecl _sprintf_l(char* buffer, const char* format, _locale_t locale, ...) {
  va_list args;
  va_start(args, locale);
  int ret = _vsnprintf_l(buffer, (size_t)-1, format, locale, args);
  va_end(args);
  return ret;
}
#ifdef __cplusplus
}
#endif
