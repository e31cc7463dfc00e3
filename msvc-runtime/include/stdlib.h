// wine's stdlib.h, with what the UCRT declares besides: the locale's longest multibyte
// character, the locale-taking conversions, wcstold,
// _dupenv_s, the abort behaviour and the error message table. atexit is not the
// DLL's: with Microsoft's runtime it is in the start-up code of each module, as it is here.
#pragma once

#define atexit __zor_wine_atexit
#include_next <stdlib.h>
#undef atexit

#ifdef __cplusplus
extern "C" {
#endif
int __cdecl atexit(void(__cdecl*)(void));

_ACRTIMP int __cdecl ___mb_cur_max_l_func(_locale_t);
_ACRTIMP errno_t __cdecl _dupenv_s(char**, size_t*, const char*);
_ACRTIMP unsigned int __cdecl _set_abort_behavior(unsigned int, unsigned int);
#ifndef MB_CUR_MAX
#define MB_CUR_MAX ___mb_cur_max_func()
#endif
_ACRTIMP double __cdecl _strtod_l(const char*, char**, _locale_t);
_ACRTIMP float __cdecl _strtof_l(const char*, char**, _locale_t);
_ACRTIMP long double __cdecl wcstold(const wchar_t*, wchar_t**);
_ACRTIMP int* __cdecl __sys_nerr(void);
_ACRTIMP char** __cdecl __sys_errlist(void);
#ifndef _sys_nerr
#define _sys_nerr (*__sys_nerr())
#define _sys_errlist (__sys_errlist())
#endif
#ifdef __cplusplus
}
#endif
