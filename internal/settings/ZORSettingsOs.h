// The operating system's side of the settings: one source file per system.
#pragma once

#include <optional>
#include <string>

namespace zor::settings::os {

// nullopt when unset, "" when set but empty.
std::optional<std::string> ReadEnvironment(const char* name);

// Sets `name` to `value`, or removes it for nullopt; false when the system refused.
bool WriteEnvironment(const char* name, const std::optional<std::string>& value);

}  // namespace zor::settings::os
