// wine's wchar.h, with the UCRT's conversion state: a struct (_Mbstatet), where wine has an
// int. The type is part of decorated C++ names (through std::streampos), so it must be the
// UCRT's; the restartable conversions are declared again with it, with their checked forms.
#pragma once

#define mbstate_t __zor_wine_mbstate_t
#define mbrlen __zor_wine_mbrlen
#define mbrtowc __zor_wine_mbrtowc
#define mbsrtowcs __zor_wine_mbsrtowcs
#define wcrtomb __zor_wine_wcrtomb
#define wcsrtombs __zor_wine_wcsrtombs
#include_next <wchar.h>
#undef mbstate_t
#undef mbrlen
#undef mbrtowc
#undef mbsrtowcs
#undef wcrtomb
#undef wcsrtombs

#ifdef __cplusplus
extern "C" {
#endif
typedef struct _Mbstatet {
  unsigned long _Wchar;
  unsigned short _Byte, _State;
} _Mbstatet;
typedef _Mbstatet mbstate_t;

_ACRTIMP size_t __cdecl mbrlen(const char*, size_t, mbstate_t*);
_ACRTIMP size_t __cdecl mbrtowc(wchar_t*, const char*, size_t, mbstate_t*);
_ACRTIMP size_t __cdecl mbsrtowcs(wchar_t*, const char**, size_t, mbstate_t*);
_ACRTIMP size_t __cdecl wcrtomb(char*, wchar_t, mbstate_t*);
_ACRTIMP size_t __cdecl wcsrtombs(char*, const wchar_t**, size_t, mbstate_t*);
_ACRTIMP errno_t __cdecl mbsrtowcs_s(size_t*, wchar_t*, size_t, const char**, size_t, mbstate_t*);
_ACRTIMP errno_t __cdecl wcrtomb_s(size_t*, char*, size_t, wchar_t, mbstate_t*);
_ACRTIMP errno_t __cdecl wcsrtombs_s(size_t*, char*, size_t, const wchar_t**, size_t, mbstate_t*);
#ifdef __cplusplus
}
#endif
