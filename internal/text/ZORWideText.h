// UTF-8 and UTF-16 for the Windows system interfaces. Each invalid sequence (an unpaired
// surrogate, a malformed UTF-8 byte) becomes U+FFFD; nothing is dropped silently and nothing
// fails, so that a lookup of a badly encoded value still yields the rest of its text.
#pragma once

#if defined(_WIN32)

#include <string>
#include <string_view>

namespace zor::text {

std::string Utf8FromWide(std::wstring_view wide);
std::wstring WideFromUtf8(std::string_view utf8);

}  // namespace zor::text

#endif  // _WIN32
