// Whether the tests run under wine rather than Windows: a test that meets one of wine's known
// limitations skips itself with GTEST_SKIP() and the reason, instead of being left out.
#pragma once

namespace zor_test {

// True under wine (ntdll exports wine_get_version there); false on Windows and elsewhere.
bool RunningUnderWine();

}  // namespace zor_test
