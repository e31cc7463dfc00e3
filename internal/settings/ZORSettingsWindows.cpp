// The environment as Windows keeps it: UTF-16, read live. The C runtime's getenv would give
// ANSI code-page bytes from a copy taken at start-up that SetEnvironmentVariableW never updates.
#include <windows.h>

#include "ZORSettingsOs.h"
#include "ZORWideText.h"

namespace zor::settings::os {

std::optional<std::string> ReadEnvironment(const char* name) {
  const std::wstring wideName = text::WideFromUtf8(name);
  if (wideName.empty()) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    // An empty value also gives 0, with the last error left alone: only 203 means unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), &value[0], static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return text::Utf8FromWide(value);
    }
    // Too small: `length` is the size needed, terminator included. The value may grow again
    // between the two calls, hence the loop.
    value.assign(length, L'\0');
  }
}

// Written where ReadEnvironment reads, so that every lookup of ours sees the change at once.
bool WriteEnvironment(const char* name, const std::optional<std::string>& value) {
  const std::wstring wideName = text::WideFromUtf8(name);
  if (wideName.empty()) return false;
  if (!value) return SetEnvironmentVariableW(wideName.c_str(), nullptr) != 0;
  const std::wstring wideValue = text::WideFromUtf8(*value);
  return SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str()) != 0;
}

}  // namespace zor::settings::os
