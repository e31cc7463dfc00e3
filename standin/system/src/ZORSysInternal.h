// Helpers shared by the system library's sources; not part of its interface.
#pragma once

#include <string>

namespace zorsys {

// Copies the value of environment variable `name` into `value`. False when it is unset or the
// copy could not be made (`value` is then empty). Never throws.
bool ReadEnv(const char* name, std::string& value) noexcept;

// Seams for the test-only build of the library (testing/), which its hooks reach; the shipped
// library exports none of them.

// From now on QEMSysTSGetArg searches `argv[0..argc-1]` (copied; argv[0] is the program name, a
// null element reads as an empty argument) instead of the process's own command line.
void ReplaceCommandLine(int argc, const char* const* argv) noexcept;
// QEMSysTSGetArg searches the process's own command line again.
void RestoreCommandLine() noexcept;

// The `nth` allocating step of the JSON writer from now on fails as if memory ran out, once;
// 0 makes none fail.
void FailJsonStep(int nth) noexcept;

}  // namespace zorsys
