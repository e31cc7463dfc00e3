// UTF-16 to UTF-8 conversion for the Windows system interfaces.
#if defined(_WIN32)

#include <windows.h>

#include "ZORSysInternal.h"

namespace zorsys {

std::string WideToUTF8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return std::string();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string result(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], bytes, nullptr, nullptr) != bytes)
    return std::string();
  result.resize(static_cast<std::size_t>(bytes - 1));  // drop the converted NUL
  return result;
}

}  // namespace zorsys

#endif  // _WIN32
