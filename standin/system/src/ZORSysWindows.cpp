#include <windows.h>

#include <lmcons.h>    // after windows.h, which it needs
#include <shellapi.h>  // after windows.h, which it needs

#include <deque>
#include <map>
#include <mutex>

#include "ZORSettings.h"
#include "ZORSysOs.h"
#include "ZORWideText.h"

namespace zorsys::os {

// GetCommandLineW and CommandLineToArgvW give every argument exactly, whatever its characters;
// main's argv is in the ANSI code page and loses what it cannot show.
std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(zor::text::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

std::string AccountName() {
  wchar_t name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  if (!GetUserNameW(name, &size) || size == 0) return std::string();
  return zor::text::Utf8FromWide(std::wstring_view(name, size - 1));
}

// Windows keeps the environment in UTF-16 and hands out no pointer into it, so the texts given
// out are kept here: one per distinct value a variable has had, never freed, so that a text
// given out earlier stays valid as the contract says even after the variable has changed.
const char* EnvironmentText(const char* name) {
  static std::mutex* const lock = new std::mutex;
  static auto* const texts = new std::map<std::string, std::deque<std::string>>;
  const std::optional<std::string> value = zor::settings::EnvironmentValue(name);
  if (!value) return nullptr;
  std::lock_guard<std::mutex> hold(*lock);
  std::deque<std::string>& seen = (*texts)[name];
  for (const std::string& text : seen) {
    if (text == *value) return text.c_str();
  }
  seen.push_back(*value);
  return seen.back().c_str();
}

}  // namespace zorsys::os
