/*
 * Reads and writes settings in the process environment through the os functions, and turns numeric
 * text into counts. Nothing is cached, so each call asks the system layer afresh.
 */
#include "ZORSettings.h"

#include "ZORSettingsOs.h"

namespace zor::settings {

std::optional<std::string> EnvironmentValue(const char* name) {
  // A null name counts as unset and does not reach the system layer.
  if (name == nullptr) return std::nullopt;
  return os::ReadEnvironment(name);
}

bool SetEnvironmentValue(const char* name, const std::optional<std::string>& value) {
  if (name == nullptr || *name == '\0') return false;
  return os::WriteEnvironment(name, value);
}

std::optional<std::string> TrustFile() {
  // The file itself is not opened or checked here.
  std::optional<std::string> file = EnvironmentValue("SSL_CERT_FILE");
  if (file && file->empty()) file.reset();
  return file;
}

std::optional<long long> ParseCount(std::string_view text, long long maximum) {
  if (text.empty() || maximum < 1) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Stops before the value could pass the maximum, so nothing overflows.
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Refuses 0 and 000; leading zeros are otherwise harmless, so 007 gives 7.
  if (value < 1) return std::nullopt;
  return value;
}

long long CountSetting(const char* name, long long fallback, long long maximum) {
  const std::optional<std::string> text = EnvironmentValue(name);
  if (!text) return fallback;
  // The fallback is returned as given, without being checked against the maximum.
  return ParseCount(*text, maximum).value_or(fallback);
}

}  // namespace zor::settings
