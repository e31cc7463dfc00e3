// ZORListValZORString: a list of ZORString values, indexed from 1.
#pragma once

#include <vector>

#include "ZORPlatformExport.h"
#include "system/ZORString.h"

class ExportedByZORSystem ZORListValZORString {
 public:
  ZORListValZORString();
  ZORListValZORString(const ZORListValZORString& other);
  ZORListValZORString& operator=(const ZORListValZORString& other);
  ~ZORListValZORString();

  int Size() const;
  // Element `index`, 1 to Size(). An index outside that range gives a scratch empty string
  // that belongs to the list and is not one of its elements.
  ZORString& operator[](int index);
  const ZORString& operator[](int index) const;

  void Append(const ZORString& value);
  void RemoveAll();

 private:
  std::vector<ZORString> _Items;
  ZORString _OutOfRange;
};
