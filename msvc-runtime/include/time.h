// wine's time.h, with the UCRT's timespec and the locale-taking time formatting
// and the checked conversions to broken-down time.
#pragma once

#include_next <time.h>

#ifdef __cplusplus
extern "C" {
#endif
#ifndef _CRT_NO_TIME_T
struct timespec {
  time_t tv_sec;
  long tv_nsec;
};
#endif
_ACRTIMP size_t __cdecl _strftime_l(char*, size_t, const char*, const struct tm*, _locale_t);
_ACRTIMP size_t __cdecl _wcsftime_l(wchar_t*, size_t, const wchar_t*, const struct tm*, _locale_t);
_ACRTIMP int __cdecl _timespec64_get(struct timespec*, int);
_ACRTIMP errno_t __cdecl _gmtime64_s(struct tm*, const __time64_t*);
static inline errno_t __cdecl localtime_s(struct tm* out, const time_t* time) {
  return _localtime64_s(out, time);
}
static inline errno_t __cdecl gmtime_s(struct tm* out, const time_t* time) {
  return _gmtime64_s(out, time);
}
#ifdef __cplusplus
}
#endif
