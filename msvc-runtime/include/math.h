// wine's math.h, with the classification and comparison functions of the UCRT's C++ headers:
// in C++ the UCRT gives templates where wine gives C macros, and libc++ relies on them.
#pragma once

#include_next <math.h>

#ifdef __cplusplus
#undef isfinite
#undef isinf
#undef isnan
#undef isnormal
#undef isgreater
#undef isgreaterequal
#undef isless
#undef islessequal
#undef islessgreater
#undef isunordered

extern "C++" {
// An integer is classified as the double it converts to.
inline float __zor_fp_value(float x) noexcept {
  return x;
}
inline double __zor_fp_value(double x) noexcept {
  return x;
}
inline long double __zor_fp_value(long double x) noexcept {
  return x;
}
template <class T>
inline double __zor_fp_value(T x) noexcept {
  return static_cast<double>(x);
}

template <class T>
inline bool isfinite(T x) noexcept {
  return __builtin_isfinite(__zor_fp_value(x));
}
template <class T>
inline bool isinf(T x) noexcept {
  return __builtin_isinf(__zor_fp_value(x));
}
template <class T>
inline bool isnan(T x) noexcept {
  return __builtin_isnan(__zor_fp_value(x));
}
template <class T>
inline bool isnormal(T x) noexcept {
  return __builtin_isnormal(__zor_fp_value(x));
}
template <class T, class U>
inline bool isgreater(T x, U y) noexcept {
  return __builtin_isgreater(__zor_fp_value(x), __zor_fp_value(y));
}
template <class T, class U>
inline bool isgreaterequal(T x, U y) noexcept {
  return __builtin_isgreaterequal(__zor_fp_value(x), __zor_fp_value(y));
}
template <class T, class U>
inline bool isless(T x, U y) noexcept {
  return __builtin_isless(__zor_fp_value(x), __zor_fp_value(y));
}
template <class T, class U>
inline bool islessequal(T x, U y) noexcept {
  return __builtin_islessequal(__zor_fp_value(x), __zor_fp_value(y));
}
template <class T, class U>
inline bool islessgreater(T x, U y) noexcept {
  return __builtin_islessgreater(__zor_fp_value(x), __zor_fp_value(y));
}
template <class T, class U>
inline bool isunordered(T x, U y) noexcept {
  return __builtin_isunordered(__zor_fp_value(x), __zor_fp_value(y));
}
}  // extern "C++"
#endif  // __cplusplus
