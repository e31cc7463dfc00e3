// ZORMetaClass: what the runtime knows of one object-model class.
//
// A meta-class holds the class's identifier, its name, the meta-class of its base and, for an
// adapter, the meta-class of the implementation it presents. Meta-classes are never freed.
#pragma once

#include <cstddef>

#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORObjectModelExport.h"
#include "win/ZORWinTypes.h"

// windows.h makes GetClassName a macro for GetClassNameA or GetClassNameW, which would rename
// the member below in every file that sees windows.h first, and so its exported name. Code that
// wants the Windows function after this header names GetClassNameW itself.
#if defined(_WIN32) && defined(GetClassName)
#undef GetClassName
#endif

class ExportedByZORObjectModel ZORMetaClass {
 public:
  // A null id gives the null identifier; name, base and implementation are kept as given (the
  // name is copied).
  ZORMetaClass(const GUID* id, const char* className, ZORMetaClass* baseMetaClass,
               ZORMetaClass* implMetaClass, ENUMTypeOfClass typeOfClass);
  ~ZORMetaClass();
  ZORMetaClass(const ZORMetaClass&) = delete;
  ZORMetaClass& operator=(const ZORMetaClass&) = delete;

  // Never throws: a null result means the allocation failed.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  const GUID& GetClassId() const;
  const char* GetClassName() const;
  ZORMetaClass* GetBaseMetaClass() const;
  ZORMetaClass* GetImplMetaClass() const;
  ENUMTypeOfClass GetTypeOfClass() const;

  // 1 when this meta-class or one along its base chain has that name, else 0.
  int IsAKindOf(const char* className) const;

  // The framework (module) that provides the class.
  void SetFWname(const char* frameworkName);
  const char* GetFWname() const;

 private:
  struct Data;
  Data* _pData;
};
