/*
 * Implements the settings' environment access with the C library's getenv, setenv and unsetenv.
 */
#include <cstdlib>

#include "ZORSettingsOs.h"

namespace zor::settings::os {

std::optional<std::string> ReadEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, because a later setenv may invalidate getenv's pointer.
  return std::string(value);
}

bool WriteEnvironment(const char* name, const std::optional<std::string>& value) {
  return (value ? setenv(name, value->c_str(), 1) : unsetenv(name)) == 0;
}

}  // namespace zor::settings::os
