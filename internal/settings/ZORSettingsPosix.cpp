#include <cstdlib>

#include "ZORSettingsOs.h"

namespace zor::settings::os {

std::optional<std::string> ReadEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace zor::settings::os
