// The stack cookie that code compiled with /GS checks before it returns. Our own code builds
// with /GS-, but libraries that set /GS themselves (GoogleTest) need the cookie and its check.
#include <intrin.h>
#include <windows.h>

extern "C" {
UINT_PTR __security_cookie = 0x00002B992DDFA232ull;

void __cdecl __security_check_cookie(UINT_PTR cookie) {
  if (cookie != __security_cookie) {
    __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
  }
}
}

// Each module starts with a cookie of its own, before any code that checks it runs.
void zor_startup_seed_cookie() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  UINT_PTR cookie = static_cast<UINT_PTR>(counter.QuadPart) ^ GetCurrentProcessId() ^
                    (static_cast<UINT_PTR>(GetCurrentThreadId()) << 32) ^
                    reinterpret_cast<UINT_PTR>(&cookie);
  cookie &= 0x0000FFFFFFFFFFFFull;  // as Microsoft's runtime does: the top bytes stay zero
  if (cookie == 0x00002B992DDFA232ull || cookie == 0) {
    cookie = 0x00002B992DDFA233ull;
  }
  __security_cookie = cookie;
}
