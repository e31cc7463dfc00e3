// Helpers shared by the system library's sources; not part of its interface.
#pragma once

#include <string>

namespace zorsys {

// Copies the value of environment variable `name` into `value`. False when it is unset or the
// copy could not be made (`value` is then empty). Never throws.
bool ReadEnv(const char* name, std::string& value) noexcept;

}  // namespace zorsys
