// ZORUnicodeString: UTF-8 text in a buffer of the library's own (ZORSysText.h).
//
// Positions and lengths are byte offsets into the UTF-8 text, so FindPosition, SubString and
// GetLengthInChar agree with each other and with the narrow text handed out. Comparison is of
// bytes as unsigned char: equality and ordering are consistent.
#include "system/ZORUnicodeString.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "ZORAscii.h"
#include "ZORSysText.h"

namespace {

// Holds a string as a buffer pointer, a byte length and a capacity, and hands these three together
// to the shared text functions, which change them on assignment, joining and release. Searching
// and replacing work on views of the bytes instead, which own nothing and hold only while the
// buffer they were taken from stays. The empty string starts with no buffer at all, so code that
// reads the pointer directly first rules out a zero length.
std::string_view View(const char* text, std::size_t length) {
  return std::string_view(zorsys::TextOrEmpty(text), length);
}

}  // namespace

ZORUnicodeString::ZORUnicodeString() noexcept : _pText(nullptr), _Length(0), _Capacity(0) {}

// Delegating first gives the fields their empty values before AssignText reads them. It also makes
// the object count as constructed, so the destructor runs if the assignment throws.
ZORUnicodeString::ZORUnicodeString(const char* text) : ZORUnicodeString() {
  zorsys::AssignText({_pText, _Length, _Capacity}, text, zorsys::TextLength(text));
}

ZORUnicodeString::ZORUnicodeString(const ZORUnicodeString& other) : ZORUnicodeString() {
  zorsys::AssignText({_pText, _Length, _Capacity}, other._pText, other._Length);
}

ZORUnicodeString::ZORUnicodeString(ZORUnicodeString&& other) noexcept : ZORUnicodeString() {
  zorsys::TakeText({_pText, _Length, _Capacity}, {other._pText, other._Length, other._Capacity});
}

ZORUnicodeString::~ZORUnicodeString() {
  zorsys::ReleaseText({_pText, _Length, _Capacity});
}

ZORUnicodeString& ZORUnicodeString::operator=(const char* text) {
  zorsys::AssignText({_pText, _Length, _Capacity}, text, zorsys::TextLength(text));
  return *this;
}

ZORUnicodeString& ZORUnicodeString::operator=(const ZORUnicodeString& other) {
  if (this != &other) zorsys::AssignText({_pText, _Length, _Capacity}, other._pText, other._Length);
  return *this;
}

ZORUnicodeString& ZORUnicodeString::operator=(ZORUnicodeString&& other) noexcept {
  // Without this test the same three fields would be both source and target of the transfer.
  if (this != &other) {
    zorsys::TakeText({_pText, _Length, _Capacity}, {other._pText, other._Length, other._Capacity});
  }
  return *this;
}

bool ZORUnicodeString::operator==(const char* text) const {
  const std::size_t length = zorsys::TextLength(text);
  // The zero-length case must skip memcmp, which requires valid pointers even for zero bytes,
  // while _pText may be null.
  return length == _Length && (length == 0 || std::memcmp(_pText, text, length) == 0);
}

bool ZORUnicodeString::operator!=(const char* text) const {
  return !(*this == text);
}

bool ZORUnicodeString::operator==(const ZORUnicodeString& other) const {
  return zorsys::CompareText(_pText, _Length, other._pText, other._Length) == 0;
}

bool ZORUnicodeString::operator!=(const ZORUnicodeString& other) const {
  return !(*this == other);
}

bool ZORUnicodeString::operator<(const ZORUnicodeString& other) const {
  return zorsys::CompareText(_pText, _Length, other._pText, other._Length) < 0;
}

ZORUnicodeString::operator const char*() const {
  return zorsys::TextOrEmpty(_pText);
}

// The result is borrowed from this string: it must not be freed, nor used after the string is
// destroyed or changed.
const char* ZORUnicodeString::ConvertToChar() const {
  return zorsys::TextOrEmpty(_pText);
}

ZORUnicodeString ZORUnicodeString::operator+(const char* text) const {
  ZORUnicodeString result;
  zorsys::ConcatenateText({result._pText, result._Length, result._Capacity}, _pText, _Length, text,
                          zorsys::TextLength(text));
  return result;
}

ZORUnicodeString ZORUnicodeString::operator+(const ZORUnicodeString& other) const {
  ZORUnicodeString result;
  zorsys::ConcatenateText({result._pText, result._Length, result._Capacity}, _pText, _Length,
                          other._pText, other._Length);
  return result;
}

// A negative `from` searches from the beginning. `from` equal to the length is still valid: in
// "abc", an empty text is found at 3 from 3, but from 4 the answer is -1.
int ZORUnicodeString::FindPosition(const ZORUnicodeString& text, int from) const {
  const std::size_t start = from < 0 ? 0 : static_cast<std::size_t>(from);
  if (start > _Length) return -1;
  const std::size_t found = View(_pText, _Length).find(View(text._pText, text._Length), start);
  return found == std::string_view::npos ? -1 : zorsys::ClipToInt(found);
}

ZORUnicodeString ZORUnicodeString::SubString(int start, int length) const {
  ZORUnicodeString result;
  // Negative values must be ruled out before the casts below, which would turn them into huge
  // sizes.
  if (start < 0 || length <= 0 || static_cast<std::size_t>(start) >= _Length) return result;
  const std::size_t from = static_cast<std::size_t>(start);
  const std::size_t available = _Length - from;
  // Comparing with what is left avoids adding start and length, which could overflow. For "hello",
  // start 2 and length 10, 3 bytes are left, giving "llo". A cut may fall inside a multi-byte
  // character.
  const std::size_t count =
      static_cast<std::size_t>(length) < available ? static_cast<std::size_t>(length) : available;
  zorsys::AssignText({result._pText, result._Length, result._Capacity}, _pText + from, count);
  return result;
}

int ZORUnicodeString::ReplaceAll(const ZORUnicodeString& what, const ZORUnicodeString& with) {
  // An empty pattern matches everywhere without moving the search on, so the counting loop would
  // never end.
  if (what._Length == 0) return 0;
  const std::string_view text = View(_pText, _Length);
  const std::string_view pattern = View(what._pText, what._Length);
  const std::string_view replacement = View(with._pText, with._Length);
  // Counted first, so that the new text is allocated once at its size; built from the old
  // buffer, which stays until the end, so that `what` or `with` may be this very string.
  std::size_t count = 0;
  // Matches do not overlap: "aaa" holds "aa" once, as the search resumes at 2.
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    ++count;
  }
  if (count == 0) return 0;
  std::size_t length = text.size() - count * pattern.size();
  // Dividing tests for overflow without causing it. A throw here or from the allocation leaves the
  // string unchanged.
  if (replacement.size() != 0 && count > (SIZE_MAX - length) / replacement.size()) {
    throw std::bad_alloc();
  }
  length += count * replacement.size();
  char* buffer = nullptr;
  if (length != 0) {
    buffer = zorsys::NewTextBuffer(length);
    char* out = buffer;
    std::size_t from = 0;
    // Replacing "-" with "::" in "a-b-c" gives 5 - 2 + 4 = 7 bytes. Inserted text is not searched
    // again, since matches are sought in the old text.
    for (std::size_t at = text.find(pattern); at != std::string_view::npos;
         at = text.find(pattern, from)) {
      std::memcpy(out, text.data() + from, at - from);
      out += at - from;
      std::memcpy(out, replacement.data(), replacement.size());
      out += replacement.size();
      from = at + pattern.size();
    }
    std::memcpy(out, text.data() + from, text.size() - from);
    buffer[length] = '\0';
  }
  std::size_t capacity = length;
  // If nothing remains, this passes a null buffer with zero sizes, the state of a
  // default-constructed string.
  zorsys::TakeText({_pText, _Length, _Capacity}, {buffer, length, capacity});
  return zorsys::ClipToInt(count);
}

void ZORUnicodeString::Append(const ZORUnicodeString& text) {
  zorsys::AppendText({_pText, _Length, _Capacity}, text._pText, text._Length);
}

void ZORUnicodeString::ToLower() {
  // ASCII only: a locale-dependent tolower would make the result depend on the host's settings
  // and could split UTF-8 sequences.
  for (std::size_t i = 0; i < _Length; ++i) _pText[i] = zor::text::AsciiLower(_pText[i]);
}

int ZORUnicodeString::GetLengthInChar() const {
  return zorsys::ClipToInt(_Length);
}

bool ZORUnicodeString::IsEmpty() const {
  return _Length == 0;
}

ZORUnicodeString operator+(const char* text, const ZORUnicodeString& str) {
  return ZORUnicodeString(text) + str;
}
