// ZORListValZORString: a vector of ZORString behind a 1-based index.
#include "system/ZORListValZORString.h"

#include <climits>

ZORListValZORString::ZORListValZORString() = default;

// The scratch string is per list and never copied: it holds nothing of value.
ZORListValZORString::ZORListValZORString(const ZORListValZORString& other) : _Items(other._Items) {}

ZORListValZORString& ZORListValZORString::operator=(const ZORListValZORString& other) {
  if (this != &other) _Items = other._Items;
  return *this;
}

ZORListValZORString::~ZORListValZORString() = default;

int ZORListValZORString::Size() const {
  return _Items.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                           : static_cast<int>(_Items.size());
}

ZORString& ZORListValZORString::operator[](int index) {
  if (index >= 1 && index <= Size()) return _Items[static_cast<std::size_t>(index - 1)];
  // A caller may have written into the scratch string through an earlier bad index; it is
  // emptied again so that every bad index reads as empty.
  _OutOfRange = ZORString();
  return _OutOfRange;
}

const ZORString& ZORListValZORString::operator[](int index) const {
  if (index >= 1 && index <= Size()) return _Items[static_cast<std::size_t>(index - 1)];
  // The list's own scratch string may hold whatever was written through the non-const access,
  // and this overload may run on several threads at once: hand out one shared empty string
  // that nobody can change. Never destroyed, so it stays valid during static destruction.
  static const ZORString* const kEmpty = new ZORString();
  return *kEmpty;
}

void ZORListValZORString::Append(const ZORString& value) {
  _Items.push_back(value);
}

void ZORListValZORString::RemoveAll() {
  _Items.clear();
}
