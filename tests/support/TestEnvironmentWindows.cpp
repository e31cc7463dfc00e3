// The live Windows environment, which every setting reader of ours reads; the C runtime's copy
// (_putenv, getenv) is neither read nor kept in step.
#include <windows.h>

#include <lmcons.h>  // after windows.h, which it needs

#include "TestEnvironment.h"
#include "ZORSettings.h"
#include "ZORWideText.h"

namespace zor_test {

void SetEnvironment(const char* name, const char* value) {
  const std::wstring wideName = zor::text::WideFromUtf8(name);
  if (value == nullptr) {
    SetEnvironmentVariableW(wideName.c_str(), nullptr);
    return;
  }
  const std::wstring wideValue = zor::text::WideFromUtf8(value);
  SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
}

std::optional<std::string> GetEnvironment(const char* name) {
  return zor::settings::EnvironmentValue(name);
}

std::string AccountName() {
  wchar_t name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  if (!GetUserNameW(name, &size) || size == 0) return std::string();
  return zor::text::Utf8FromWide(std::wstring_view(name, size - 1));
}

}  // namespace zor_test
