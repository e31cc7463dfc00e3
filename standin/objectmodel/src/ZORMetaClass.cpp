/*
 * Describes classes at run time by identifier, name, type, framework name and links to a base and
 * an implementation meta-class. The constructor puts all of it in a separate Data block, and the
 * getters fall back to empty values when that block is missing. Apart from the framework name,
 * which SetFWname can replace later, the data stays as constructed and is read without a lock.
 */
#include "objectmodel/ZORMetaClass.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ZORMutex.h"
#include "ZORObjectModelInternal.h"

struct ZORMetaClass::Data {
  GUID id{};
  char* name = nullptr;  // own copy (malloc), null when none was given or the copy failed
  // Borrowed, like impl below: the destructor frees only the text copies, so both must stay alive
  // while this object refers to them.
  ZORMetaClass* base = nullptr;
  ZORMetaClass* impl = nullptr;
  ENUMTypeOfClass type = ZORTypeOfClass_None;

  // Readers take the current framework name without a lock. A name once handed out stays valid
  // as long as the meta-class, so every name ever set is kept until the meta-class goes.
  std::atomic<const char*> fwName{nullptr};
  zor::Mutex fwMutex;
  std::vector<char*> fwNames ZOR_GUARDED_BY(fwMutex);

  ~Data() {
    std::free(name);
    for (char* n : fwNames) std::free(n);
  }
};

namespace zor_objectmodel {

const GUID& NullGuid() {
  static const GUID null{};
  return null;
}

char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

ZORMetaClass* MakeRuntimeMetaClass(const GUID* id, const char* className,
                                   ZORMetaClass* baseMetaClass, ZORMetaClass* implMetaClass,
                                   ENUMTypeOfClass typeOfClass) {
  // The class's operator new is noexcept, so when it returns null the constructor is skipped,
  // nothing is counted, and the check below sees the null.
  ZORMetaClass* meta = new ZORMetaClass(id, className, baseMetaClass, implMetaClass, typeOfClass);
  if (meta == nullptr) {
    std::fprintf(stderr, "ZORObjectModel: out of memory making the meta-class of %s\n",
                 className != nullptr ? className : "(unnamed)");
    std::abort();
  }
  return meta;
}

}  // namespace zor_objectmodel

ZORMetaClass::ZORMetaClass(const GUID* id, const char* className, ZORMetaClass* baseMetaClass,
                           ZORMetaClass* implMetaClass, ENUMTypeOfClass typeOfClass)
    : _pData(new (std::nothrow) Data) {
  // Counted before the early return, because the destructor subtracts one with or without data.
  zor_objectmodel::LiveMetaClassCount().fetch_add(1, std::memory_order_relaxed);
  // Without its data the meta-class still answers, with empty values: a constructor has no way
  // to report the failure, and callers must not crash on it.
  if (_pData == nullptr) return;
  if (id != nullptr) _pData->id = *id;
  if (className != nullptr) _pData->name = zor_objectmodel::CopyText(className);
  _pData->base = baseMetaClass;
  _pData->impl = implMetaClass;
  _pData->type = typeOfClass;
}

ZORMetaClass::~ZORMetaClass() {
  delete _pData;
  zor_objectmodel::LiveMetaClassCount().fetch_sub(1, std::memory_order_relaxed);
}

void* ZORMetaClass::operator new(std::size_t size) noexcept {
  if (zor_objectmodel::TakePendingFailure(zor_objectmodel::PendingMetaClassAllocationFailures())) {
    return nullptr;
  }
  // malloc(0) may return null, which would pass for running out of memory.
  return std::malloc(size != 0 ? size : 1);
}

void ZORMetaClass::operator delete(void* p) noexcept {
  std::free(p);
}

const GUID& ZORMetaClass::GetClassId() const {
  return _pData != nullptr ? _pData->id : zor_objectmodel::NullGuid();
}

const char* ZORMetaClass::GetClassName() const {
  return _pData != nullptr && _pData->name != nullptr ? _pData->name : "";
}

ZORMetaClass* ZORMetaClass::GetBaseMetaClass() const {
  return _pData != nullptr ? _pData->base : nullptr;
}

ZORMetaClass* ZORMetaClass::GetImplMetaClass() const {
  return _pData != nullptr ? _pData->impl : nullptr;
}

ENUMTypeOfClass ZORMetaClass::GetTypeOfClass() const {
  return _pData != nullptr ? _pData->type : ZORTypeOfClass_None;
}

// Compares names along the base chain, this class first, and answers 0 after 256 classes without a
// match. A class without a name reads as "", so an empty className matches it.
int ZORMetaClass::IsAKindOf(const char* className) const {
  if (className == nullptr) return 0;
  const ZORMetaClass* meta = this;
  for (int depth = 0; meta != nullptr && depth < zor_objectmodel::kMaxMetaClassDepth; ++depth) {
    if (std::strcmp(meta->GetClassName(), className) == 0) return 1;
    meta = meta->GetBaseMetaClass();
  }
  return 0;
}

void ZORMetaClass::SetFWname(const char* frameworkName) {
  if (_pData == nullptr) return;
  char* copy = nullptr;
  if (frameworkName != nullptr) {
    copy = zor_objectmodel::CopyText(frameworkName);
    if (copy == nullptr) return;  // out of memory: the previous name stays
  }
  zor::Lock lock(_pData->fwMutex);
  if (copy != nullptr) {
    try {
      // Recorded before it is published, so that the destructor can free it and a failed push_back
      // leaves the former name current. Setting "A", "B", "A" keeps three copies; null clears the
      // current name but frees none.
      _pData->fwNames.push_back(copy);
    } catch (...) {
      std::free(copy);
      return;
    }
  }
  // Pairs with the acquire load in GetFWname: a reader that sees the pointer also sees the copied
  // text.
  _pData->fwName.store(copy, std::memory_order_release);
}

const char* ZORMetaClass::GetFWname() const {
  if (_pData == nullptr) return nullptr;
  return _pData->fwName.load(std::memory_order_acquire);
}
