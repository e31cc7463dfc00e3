// ZORListValZORString: ZORString elements in an array of the library's own behind a 1-based
// index.
#include "system/ZORListValZORString.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "ZORSysText.h"

namespace {

constexpr std::size_t kMaxItems = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(ZORString);

// Room for `capacity` elements, none constructed yet.
ZORString* NewItems(std::size_t capacity) {
  if (capacity > kMaxItems) throw std::bad_alloc();
  void* items = std::malloc(capacity * sizeof(ZORString));
  if (items == nullptr) throw std::bad_alloc();
  return static_cast<ZORString*>(items);
}

void DestroyItems(ZORString* items, std::size_t count) noexcept {
  for (std::size_t i = count; i > 0; --i) items[i - 1].~ZORString();
}

}  // namespace

ZORListValZORString::ZORListValZORString() noexcept
    : _pItems(nullptr), _Length(0), _Capacity(0), _OutOfRange() {}

// The scratch string is per list and never copied: it holds nothing of value.
ZORListValZORString::ZORListValZORString(const ZORListValZORString& other) : ZORListValZORString() {
  if (other._Length == 0) return;
  ZORString* items = NewItems(other._Length);
  std::size_t built = 0;
  try {
    for (; built < other._Length; ++built) new (items + built) ZORString(other._pItems[built]);
  } catch (...) {
    DestroyItems(items, built);
    std::free(items);
    throw;
  }
  _pItems = items;
  _Length = other._Length;
  _Capacity = other._Length;
}

ZORListValZORString::ZORListValZORString(ZORListValZORString&& other) noexcept
    : _pItems(other._pItems), _Length(other._Length), _Capacity(other._Capacity), _OutOfRange() {
  other._pItems = nullptr;
  other._Length = 0;
  other._Capacity = 0;
}

ZORListValZORString& ZORListValZORString::operator=(const ZORListValZORString& other) {
  if (this == &other) return *this;
  // Built apart first, so that a failure leaves this list as it was.
  ZORListValZORString copy(other);
  std::swap(_pItems, copy._pItems);
  std::swap(_Length, copy._Length);
  std::swap(_Capacity, copy._Capacity);
  return *this;
}

ZORListValZORString& ZORListValZORString::operator=(ZORListValZORString&& other) noexcept {
  if (this == &other) return *this;
  DestroyItems(_pItems, _Length);
  std::free(_pItems);
  _pItems = other._pItems;
  _Length = other._Length;
  _Capacity = other._Capacity;
  other._pItems = nullptr;
  other._Length = 0;
  other._Capacity = 0;
  return *this;
}

ZORListValZORString::~ZORListValZORString() {
  DestroyItems(_pItems, _Length);
  std::free(_pItems);
}

int ZORListValZORString::Size() const {
  return zorsys::ClipToInt(_Length);
}

ZORString& ZORListValZORString::operator[](int index) {
  if (index >= 1 && index <= Size()) return _pItems[index - 1];
  // A caller may have written into the scratch string through an earlier bad index; it is
  // emptied again so that every bad index reads as empty.
  _OutOfRange = ZORString();
  return _OutOfRange;
}

const ZORString& ZORListValZORString::operator[](int index) const {
  if (index >= 1 && index <= Size()) return _pItems[index - 1];
  // The list's own scratch string may hold whatever was written through the non-const access,
  // and this overload may run on several threads at once: hand out one shared empty string
  // that nobody can change. Never destroyed, so it stays valid during static destruction.
  static const ZORString* const kEmpty = new ZORString();
  return *kEmpty;
}

void ZORListValZORString::Append(const ZORString& value) {
  if (_Length < _Capacity) {
    // The copy is made before anything moves, so `value` may be an element.
    new (_pItems + _Length) ZORString(value);
    ++_Length;
    return;
  }
  if (_Capacity >= kMaxItems) throw std::bad_alloc();
  const std::size_t capacity =
      _Capacity == 0 ? 4 : (_Capacity > kMaxItems / 2 ? kMaxItems : _Capacity * 2);
  ZORString* items = NewItems(capacity);
  // The new element first: `value` may be an element, and until the old ones move nothing of
  // this list has changed.
  try {
    new (items + _Length) ZORString(value);
  } catch (...) {
    std::free(items);
    throw;
  }
  for (std::size_t i = 0; i < _Length; ++i) {
    new (items + i) ZORString(std::move(_pItems[i]));
    _pItems[i].~ZORString();
  }
  std::free(_pItems);
  _pItems = items;
  ++_Length;
  _Capacity = capacity;
}

void ZORListValZORString::RemoveAll() {
  // The room is kept for the next elements; the destructor frees it.
  DestroyItems(_pItems, _Length);
  _Length = 0;
}
