// 128-bit division, which clang calls out of line (libc++'s file-time conversions use it).
// Clang's builtins library would give it; Debian ships none for this target. The MSVC ABI
// passes and returns 128-bit integers by reference, as clang does for these helpers.
namespace {
unsigned __int128 divideUnsigned(unsigned __int128 dividend, unsigned __int128 divisor,
                                 unsigned __int128* remainder) {
  unsigned __int128 quotient = 0;
  unsigned __int128 rest = 0;
  for (int bit = 127; bit >= 0; --bit) {
    rest = (rest << 1) | ((dividend >> bit) & 1);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= static_cast<unsigned __int128>(1) << bit;
    }
  }
  *remainder = rest;
  return quotient;
}

unsigned __int128 magnitude(__int128 value) {
  return value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
}
}  // namespace

extern "C" {
unsigned __int128 __udivti3(unsigned __int128 a, unsigned __int128 b) {
  unsigned __int128 rest;
  return divideUnsigned(a, b, &rest);
}
unsigned __int128 __umodti3(unsigned __int128 a, unsigned __int128 b) {
  unsigned __int128 rest;
  divideUnsigned(a, b, &rest);
  return rest;
}
__int128 __divti3(__int128 a, __int128 b) {
  unsigned __int128 rest;
  unsigned __int128 q = divideUnsigned(magnitude(a), magnitude(b), &rest);
  return (a < 0) != (b < 0) ? -static_cast<__int128>(q) : static_cast<__int128>(q);
}
__int128 __modti3(__int128 a, __int128 b) {
  unsigned __int128 rest;
  divideUnsigned(magnitude(a), magnitude(b), &rest);
  return a < 0 ? -static_cast<__int128>(rest) : static_cast<__int128>(rest);
}
}
