#include "ZORIOmniNotification.h"

#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORMetaClass.h"

// Not const: the runtime's dictionary takes identifiers by non-const address.
GUID IID_ZORIOmniNotification = {
    0xA3FCAD77, 0xD309, 0x475F, {0x94, 0xC7, 0x0F, 0xFB, 0xA8, 0x4A, 0xB8, 0x5D}};

ZORMetaClass* ZORIOmniNotification::meta_object = nullptr;

// The first call happens while the module loads (the factory registration asks for it), before
// any client can call, so no lock is needed here.
ZORMetaClass* ZORIOmniNotification::MetaObject() {
  if (meta_object != nullptr) {
    return meta_object;
  }
  ZORMetaClass* meta =
      new ZORMetaClass(&IID_ZORIOmniNotification, "ZORIOmniNotification",
                       ZORBaseUnknown::MetaObject(), nullptr, ZORTypeOfClass_Interface);
  if (meta == nullptr) {
    // The meta-class allocator reports failure with null; nothing is registered and the next
    // call tries again.
    return nullptr;
  }
  meta_object = meta;
  AddDictionary(&IID_ZORIOmniNotification, &CLSID_ZORMetaClass, "ZORIOmniNotification",
                "MetaObject", nullptr, meta, nullptr, nullptr, 1, 0, 2, nullptr);
  meta->SetFWname("ZOROmniNotification");
  return meta;
}

// The runtime takes the meta-class's dictionary entry away when the module's registrations go
// (it remembers which module added it); the module's unload then frees it, so that each load
// makes and frees its own.
void ZORReleaseInterfaceMetaClassAtUnload() {
  ZORMetaClass* meta = ZORIOmniNotification::meta_object;
  ZORIOmniNotification::meta_object = nullptr;
  delete meta;
}

const GUID& ZORIOmniNotification::ClassId() {
  ZORMetaClass* meta = meta_object != nullptr ? meta_object : MetaObject();
  return meta != nullptr ? meta->GetClassId() : IID_ZORIOmniNotification;
}

const char* ZORIOmniNotification::ClassName() {
  ZORMetaClass* meta = meta_object != nullptr ? meta_object : MetaObject();
  return meta != nullptr ? meta->GetClassName() : "ZORIOmniNotification";
}

ZORIOmniNotification::ZORIOmniNotification() : ZORBaseUnknown() {}

ZORIOmniNotification::ZORIOmniNotification(const ZORIOmniNotification& other)
    : ZORBaseUnknown(other) {}

// The base object has no move of its own: moving copies.
ZORIOmniNotification::ZORIOmniNotification(ZORIOmniNotification&& other) : ZORBaseUnknown(other) {}

ZORIOmniNotification::~ZORIOmniNotification() {}

ZORIOmniNotification& ZORIOmniNotification::operator=(const ZORIOmniNotification& other) {
  ZORBaseUnknown::operator=(other);
  return *this;
}

ZORIOmniNotification& ZORIOmniNotification::operator=(ZORIOmniNotification&& other) {
  ZORBaseUnknown::operator=(other);
  return *this;
}
