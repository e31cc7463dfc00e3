#include <atomic>

#include "ZOROmniNotificationImpl.h"
#include "objectmodel/ZORDictionary.h"

namespace {
std::atomic<ZORMetaClass*> ImplementationMetaClass{nullptr};
}  // namespace

ZORMetaClass* ZOROmniNotificationImpl::MetaObject() {
  ZORMetaClass* meta = ImplementationMetaClass.load(std::memory_order_acquire);
  if (!meta) {
    // The runtime keeps one meta-class per class name, so a second thread racing here gets
    // the same one.
    meta = fct_RetrieveMetaObject("ZOROmniNotificationImpl", ZORTypeOfClass_Implementation,
                                  ZORBaseUnknown::MetaObject(), "ZORnull", "ZOROmniNotification",
                                  static_cast<long>(sizeof(ZOROmniNotificationImpl)));
    ImplementationMetaClass.store(meta, std::memory_order_release);
  }
  return meta;
}

ZORMetaClass* ZOROmniNotificationImpl::GetMetaObject() const {
  return MetaObject();
}

const char* ZOROmniNotificationImpl::IsA() const {
  return MetaObject()->GetClassName();
}

int ZOROmniNotificationImpl::IsAKindOf(const char* className) const {
  return MetaObject()->IsAKindOf(className);
}
