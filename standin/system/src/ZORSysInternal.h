// Helpers shared by the system library's sources; not part of its interface.
#pragma once

#include <string>

namespace zorsys {

// Copies the value of environment variable `name` into `value`. False when it is unset or the
// copy could not be made (`value` is then empty). Never throws.
bool ReadEnv(const char* name, std::string& value) noexcept;

#if defined(_WIN32)
// UTF-8 text of a NUL-terminated UTF-16 text; empty when it cannot be converted.
std::string WideToUTF8(const wchar_t* text);
#endif

}  // namespace zorsys
