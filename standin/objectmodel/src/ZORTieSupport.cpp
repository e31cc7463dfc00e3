#include "objectmodel/ZORTieSupport.h"

#include "ZORObjectModelInternal.h"

namespace {

// True when `iid` is the identifier of `meta` or of a meta-class along its base chain. The
// null identifier marks classes that have none, so it never matches.
bool PresentsInterface(const ZORMetaClass* meta, REFIID iid) {
  if (zor_objectmodel::IsNullGuid(iid)) return false;
  for (int depth = 0; meta != nullptr && depth < zor_objectmodel::kMaxMetaClassDepth; ++depth) {
    if (meta->GetClassId() == iid) return true;
    meta = meta->GetBaseMetaClass();
  }
  return false;
}

}  // namespace

ZORBaseUnknown* Tie_Construct(IUnknown* adapter, ZORMetaClass* /*adapterMeta*/,
                              ZORBaseUnknown** implSlot, int /*kind*/, ZORBaseUnknown* impl,
                              const GUID& /*implClassId*/, ENUMTypeOfClass /*implTypeOfClass*/,
                              ZORBaseUnknown* /*lastConstructed*/,
                              ZORNullObjectFunction /*nullObject*/, ZORBaseUnknown* second,
                              ZORBaseUnknown** secondSlot) {
  if (implSlot != nullptr) {
    // The adapter keeps its implementation alive until Tie_Destruct.
    if (impl != nullptr) impl->AddRef();
    *implSlot = impl;
  }
  if (secondSlot != nullptr) *secondSlot = second;
  // Every adapter derives from ZORBaseUnknown, which derives from IUnknown.
  return static_cast<ZORBaseUnknown*>(adapter);
}

HRESULT Tie_Query(IUnknown* adapter, ZORBaseUnknown* impl, ZORBaseUnknown* /*second*/,
                  ZORMetaClass* adapterMeta, int /*kind*/, REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (adapter == nullptr) return E_INVALIDARG;
  // Asked again for what it presents, an adapter answers with itself, so that repeated queries
  // hand out references to one object instead of a new adapter each.
  if (iid == IID_IUnknown || PresentsInterface(adapterMeta, iid)) {
    adapter->AddRef();
    *ppv = adapter;
    return S_OK;
  }
  if (impl == nullptr) return E_NOINTERFACE;
  return impl->QueryInterface(iid, ppv);
}

ULONG Tie_AddRef(ZORBaseUnknown* /*impl*/, ENUMTypeOfClass /*typeOfClass*/, int32_t* refCount) {
  if (refCount == nullptr) return 0;
  return static_cast<ULONG>(zor_objectmodel::IncrementCount(refCount));
}

ULONG Tie_Release(int* deleteAdapter, ZORBaseUnknown** /*implSlot*/, ZORBaseUnknown* /*second*/,
                  ENUMTypeOfClass /*typeOfClass*/, int32_t* refCount) {
  if (refCount == nullptr) return 0;
  int32_t remaining = 0;
  // A Release too many leaves the flag alone: the adapter was deleted already.
  if (zor_objectmodel::ReleaseReference(refCount, &remaining) && deleteAdapter != nullptr) {
    *deleteAdapter = 1;
  }
  return static_cast<ULONG>(remaining);
}

void Tie_Destruct(IUnknown* /*adapter*/, ZORBaseUnknown** implSlot, ENUMTypeOfClass /*typeOfClass*/,
                  int32_t /*refCount*/) {
  if (implSlot == nullptr) return;
  ZORBaseUnknown* impl = *implSlot;
  // Cleared before the Release, which may destroy the implementation.
  *implSlot = nullptr;
  if (impl != nullptr) impl->Release();
}
