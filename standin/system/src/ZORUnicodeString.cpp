// ZORUnicodeString: UTF-8 text in a std::string.
//
// Positions and lengths are byte offsets into the UTF-8 text, so FindPosition, SubString and
// GetLengthInChar agree with each other and with the narrow text handed out. Comparison is
// std::string's, which compares bytes as unsigned char: equality and ordering are consistent.
// Storage comes from std::string; running out of memory surfaces as std::bad_alloc, as it does
// for any standard value type, because a constructor or an operator returning a value has no
// result code to report it through.
#include "system/ZORUnicodeString.h"

#include <climits>
#include <cstddef>

namespace {

int ClipToInt(std::size_t value) {
  return value > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

}  // namespace

ZORUnicodeString::ZORUnicodeString() = default;

ZORUnicodeString::ZORUnicodeString(const char* text) : _Text(text ? text : "") {}

ZORUnicodeString::ZORUnicodeString(const ZORUnicodeString& other) = default;

ZORUnicodeString::ZORUnicodeString(ZORUnicodeString&& other) noexcept = default;

ZORUnicodeString::~ZORUnicodeString() = default;

ZORUnicodeString& ZORUnicodeString::operator=(const char* text) {
  // `text` may point into this string's own buffer; assign() copes with that.
  _Text.assign(text ? text : "");
  return *this;
}

ZORUnicodeString& ZORUnicodeString::operator=(const ZORUnicodeString& other) = default;

ZORUnicodeString& ZORUnicodeString::operator=(ZORUnicodeString&& other) noexcept = default;

bool ZORUnicodeString::operator==(const char* text) const {
  return _Text.compare(text ? text : "") == 0;
}

bool ZORUnicodeString::operator!=(const char* text) const {
  return !(*this == text);
}

bool ZORUnicodeString::operator==(const ZORUnicodeString& other) const {
  return _Text == other._Text;
}

bool ZORUnicodeString::operator!=(const ZORUnicodeString& other) const {
  return !(*this == other);
}

bool ZORUnicodeString::operator<(const ZORUnicodeString& other) const {
  return _Text < other._Text;
}

ZORUnicodeString::operator const char*() const {
  return _Text.c_str();
}

const char* ZORUnicodeString::ConvertToChar() const {
  return _Text.c_str();
}

ZORUnicodeString ZORUnicodeString::operator+(const char* text) const {
  ZORUnicodeString result(*this);
  if (text) result._Text.append(text);
  return result;
}

ZORUnicodeString ZORUnicodeString::operator+(const ZORUnicodeString& other) const {
  ZORUnicodeString result(*this);
  result._Text.append(other._Text);
  return result;
}

int ZORUnicodeString::FindPosition(const ZORUnicodeString& text, int from) const {
  const std::size_t start = from < 0 ? 0 : static_cast<std::size_t>(from);
  if (start > _Text.size()) return -1;
  const std::size_t found = _Text.find(text._Text, start);
  return found == std::string::npos ? -1 : ClipToInt(found);
}

ZORUnicodeString ZORUnicodeString::SubString(int start, int length) const {
  ZORUnicodeString result;
  if (start < 0 || length <= 0 || static_cast<std::size_t>(start) >= _Text.size()) return result;
  result._Text = _Text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
  return result;
}

int ZORUnicodeString::ReplaceAll(const ZORUnicodeString& what, const ZORUnicodeString& with) {
  if (what._Text.empty()) return 0;
  // Build into a new text so that `what` or `with` may be this very string.
  std::string result;
  int count = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t found = _Text.find(what._Text, from);
    if (found == std::string::npos) break;
    result.append(_Text, from, found - from);
    result.append(with._Text);
    from = found + what._Text.size();
    if (count < INT_MAX) ++count;
  }
  if (count == 0) return 0;
  result.append(_Text, from, std::string::npos);
  _Text.swap(result);
  return count;
}

void ZORUnicodeString::Append(const ZORUnicodeString& text) {
  _Text.append(text._Text);
}

void ZORUnicodeString::ToLower() {
  // ASCII only: a locale-dependent tolower would make the result depend on the host's settings
  // and could split UTF-8 sequences.
  for (char& c : _Text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

int ZORUnicodeString::GetLengthInChar() const {
  return ClipToInt(_Text.size());
}

bool ZORUnicodeString::IsEmpty() const {
  return _Text.empty();
}

ZORUnicodeString operator+(const char* text, const ZORUnicodeString& str) {
  return ZORUnicodeString(text) + str;
}
