// ZORString: narrow UTF-8 text in a std::string.
//
// Comparison is std::string's (bytes as unsigned char), so equality and ordering agree. As for
// ZORUnicodeString, running out of memory surfaces as std::bad_alloc.
#include "system/ZORString.h"

#include <climits>

ZORString::ZORString() = default;

ZORString::ZORString(const char* text) : _Text(text ? text : "") {}

ZORString::ZORString(const ZORString& other) = default;

ZORString::ZORString(ZORString&& other) noexcept = default;

ZORString::~ZORString() = default;

ZORString& ZORString::operator=(const char* text) {
  // `text` may point into this string's own buffer; assign() copes with that.
  _Text.assign(text ? text : "");
  return *this;
}

ZORString& ZORString::operator=(const ZORString& other) = default;

ZORString& ZORString::operator=(ZORString&& other) noexcept = default;

bool ZORString::operator==(const char* text) const {
  return _Text.compare(text ? text : "") == 0;
}

bool ZORString::operator!=(const char* text) const {
  return !(*this == text);
}

bool ZORString::operator==(const ZORString& other) const {
  return _Text == other._Text;
}

bool ZORString::operator!=(const ZORString& other) const {
  return !(*this == other);
}

bool ZORString::operator<(const ZORString& other) const {
  return _Text < other._Text;
}

ZORString::operator const char*() const {
  return _Text.c_str();
}

const char* ZORString::ConvertToChar() const {
  return _Text.c_str();
}

ZORString ZORString::operator+(const char* text) const {
  ZORString result(*this);
  if (text) result._Text.append(text);
  return result;
}

int ZORString::GetLengthInChar() const {
  return _Text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                          : static_cast<int>(_Text.size());
}

bool ZORString::IsEmpty() const {
  return _Text.empty();
}
