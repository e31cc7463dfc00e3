// Settings from the process environment, read the same way by the module, the platform
// libraries and the tools.
//
// The one rule for numeric settings: the value is plain decimal digits (no sign, no blank, no
// unit) for a number from 1 to the setting's own maximum. Anything else, unset and empty
// included, gives the setting's default, so that a typo can neither make a wait endless nor
// turn a limit off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zor::settings {

// The environment's value of `name` as UTF-8: nullopt when the variable is unset, "" when it is
// set but empty. Reads the live environment on every call.
std::optional<std::string> EnvironmentValue(const char* name);

// Sets `name` to `value` (UTF-8), or removes it for nullopt, where EnvironmentValue and the
// platform libraries read it: for a program that configures a module it hosts. Not safe while
// another thread reads the environment. False when the system refused.
bool SetEnvironmentValue(const char* name, const std::optional<std::string>& value);

// The PEM file that SSL_CERT_FILE names when it is set and not empty: then its certificates, and
// no others, anchor every https and wss connection. nullopt means the system's trust store.
std::optional<std::string> TrustFile();

// `text` under the rule above, or nullopt.
std::optional<long long> ParseCount(std::string_view text, long long maximum);

// The numeric setting `name`, or `fallback` when it is unset or breaks the rule.
long long CountSetting(const char* name, long long fallback, long long maximum);

}  // namespace zor::settings
