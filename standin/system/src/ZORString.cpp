// ZORString: narrow UTF-8 text in a buffer of the library's own (ZORSysText.h).
#include "system/ZORString.h"

#include <cstring>

#include "ZORSysText.h"

ZORString::ZORString() noexcept : _pText(nullptr), _Length(0), _Capacity(0) {}

ZORString::ZORString(const char* text) : ZORString() {
  zorsys::AssignText({_pText, _Length, _Capacity}, text, zorsys::TextLength(text));
}

ZORString::ZORString(const ZORString& other) : ZORString() {
  zorsys::AssignText({_pText, _Length, _Capacity}, other._pText, other._Length);
}

ZORString::ZORString(ZORString&& other) noexcept : ZORString() {
  zorsys::TakeText({_pText, _Length, _Capacity}, {other._pText, other._Length, other._Capacity});
}

ZORString::~ZORString() {
  zorsys::ReleaseText({_pText, _Length, _Capacity});
}

ZORString& ZORString::operator=(const char* text) {
  zorsys::AssignText({_pText, _Length, _Capacity}, text, zorsys::TextLength(text));
  return *this;
}

ZORString& ZORString::operator=(const ZORString& other) {
  if (this != &other) zorsys::AssignText({_pText, _Length, _Capacity}, other._pText, other._Length);
  return *this;
}

ZORString& ZORString::operator=(ZORString&& other) noexcept {
  if (this != &other) {
    zorsys::TakeText({_pText, _Length, _Capacity}, {other._pText, other._Length, other._Capacity});
  }
  return *this;
}

bool ZORString::operator==(const char* text) const {
  const std::size_t length = zorsys::TextLength(text);
  return length == _Length && (length == 0 || std::memcmp(_pText, text, length) == 0);
}

bool ZORString::operator!=(const char* text) const {
  return !(*this == text);
}

bool ZORString::operator==(const ZORString& other) const {
  return zorsys::CompareText(_pText, _Length, other._pText, other._Length) == 0;
}

bool ZORString::operator!=(const ZORString& other) const {
  return !(*this == other);
}

bool ZORString::operator<(const ZORString& other) const {
  return zorsys::CompareText(_pText, _Length, other._pText, other._Length) < 0;
}

ZORString::operator const char*() const {
  return zorsys::TextOrEmpty(_pText);
}

const char* ZORString::ConvertToChar() const {
  return zorsys::TextOrEmpty(_pText);
}

ZORString ZORString::operator+(const char* text) const {
  ZORString result;
  zorsys::ConcatenateText({result._pText, result._Length, result._Capacity}, _pText, _Length, text,
                          zorsys::TextLength(text));
  return result;
}

int ZORString::GetLengthInChar() const {
  return zorsys::ClipToInt(_Length);
}

bool ZORString::IsEmpty() const {
  return _Length == 0;
}
