// Whether this test program runs under wine rather than on Windows or Linux, for the few tests
// that must be skipped where wine differs from Windows (each skip says why).
#pragma once

namespace zor_test {

// True on Windows when ntdll has wine's `wine_get_version`; always false elsewhere.
bool RunningUnderWine();

}  // namespace zor_test
