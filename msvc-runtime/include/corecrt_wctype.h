// wine's corecrt_wctype.h, with the two locale-taking wide classifications it leaves out.
#pragma once

#include_next <corecrt_wctype.h>

#ifdef __cplusplus
extern "C" {
#endif
_ACRTIMP int __cdecl _iswxdigit_l(wint_t, _locale_t);
_ACRTIMP int __cdecl _iswcntrl_l(wint_t, _locale_t);
#ifdef __cplusplus
}
#endif
