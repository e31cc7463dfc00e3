#include "TIEZORIOmniNotificationZOROmniNotificationImpl.h"

#include <atomic>
#include <mutex>

#include "ZOROmniNotificationImpl.h"
#include "objectmodel/ZORTieSupport.h"

namespace {

std::atomic<ZORMetaClass*> AdapterMetaClass{nullptr};

// What the latest Tie_Construct returned; the runtime is handed it on the next construction.
// Adapters may be built on several threads at once, hence atomic.
std::atomic<ZORBaseUnknown*> LastConstructed{nullptr};

ZORBaseUnknown* NullObject() {
  return nullptr;
}

// An adapter exists only once its meta-class does (the factory makes sure of it), so the
// fallback never shows; it keeps a failed allocation from being dereferenced all the same.
ENUMTypeOfClass AdapterTypeOfClass() {
  ZORMetaClass* meta = TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject();
  return meta != nullptr ? meta->GetTypeOfClass() : ZORTypeOfClass_Adapter;
}

}  // namespace

ZORMetaClass* TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject() {
  ZORMetaClass* meta = AdapterMetaClass.load(std::memory_order_acquire);
  if (meta) {
    return meta;
  }
  // Two components may ask for their first adapter at the same moment; only one meta-class
  // may be built.
  static std::mutex buildLock;
  std::lock_guard<std::mutex> lock(buildLock);
  meta = AdapterMetaClass.load(std::memory_order_relaxed);
  if (!meta) {
    // The meta-class allocator reports failure with null; then nothing is stored, the caller
    // gets null and the next call tries again.
    meta = new ZORMetaClass(&IID_ZORIOmniNotification, "ZORIOmniNotification",
                            ZORIOmniNotification::MetaObject(),
                            ZOROmniNotificationImpl::MetaObject(), ZORTypeOfClass_Adapter);
    if (meta != nullptr) {
      AdapterMetaClass.store(meta, std::memory_order_release);
    }
  }
  return meta;
}

void ZORReleaseAdapterMetaClassAtUnload() {
  delete AdapterMetaClass.exchange(nullptr, std::memory_order_acq_rel);
}

TIEZORIOmniNotificationZOROmniNotificationImpl::TIEZORIOmniNotificationZOROmniNotificationImpl(
    ZORBaseUnknown* impl, ZORBaseUnknown* second)
    : ZORIOmniNotification() {
  ZORMetaClass* adapterMeta = MetaObject();
  ZORMetaClass* implMeta = ZOROmniNotificationImpl::MetaObject();
  ZORBaseUnknown* constructed = Tie_Construct(
      this, adapterMeta, &_pImplementation, 1, impl, implMeta->GetClassId(),
      implMeta->GetTypeOfClass(), LastConstructed.load(), &NullObject, second, &_pSecondObject);
  LastConstructed.store(constructed);
}

TIEZORIOmniNotificationZOROmniNotificationImpl::~TIEZORIOmniNotificationZOROmniNotificationImpl() {
  // The last reference is gone: no other thread reads or changes the count any more.
  Tie_Destruct(this, &_pImplementation, AdapterTypeOfClass(), _RefCount);
}

HRESULT STDMETHODCALLTYPE
TIEZORIOmniNotificationZOROmniNotificationImpl::QueryInterface(REFIID iid, void** ppv) {
  return Tie_Query(this, _pImplementation, _pSecondObject, MetaObject(), 1, iid, ppv);
}

ULONG STDMETHODCALLTYPE TIEZORIOmniNotificationZOROmniNotificationImpl::AddRef() {
  return Tie_AddRef(_pImplementation, AdapterTypeOfClass(), &_RefCount);
}

ULONG STDMETHODCALLTYPE TIEZORIOmniNotificationZOROmniNotificationImpl::Release() {
  int deleteAdapter = 0;
  ULONG count = Tie_Release(&deleteAdapter, &_pImplementation, _pSecondObject, AdapterTypeOfClass(),
                            &_RefCount);
  if (deleteAdapter) {
    delete this;
  }
  return count;
}

ZORMetaClass* TIEZORIOmniNotificationZOROmniNotificationImpl::GetMetaObject() const {
  return MetaObject();
}

ZOROmniNotificationImpl* TIEZORIOmniNotificationZOROmniNotificationImpl::Implementation() const {
  return static_cast<ZOROmniNotificationImpl*>(_pImplementation);
}

// An adapter whose implementation was taken away (SetImpl(nullptr)) answers as a failure
// rather than calling through a null pointer.

int TIEZORIOmniNotificationZOROmniNotificationImpl::RegisterCallback(
    const char* key, NotificationCallback callback) {
  ZOROmniNotificationImpl* impl = Implementation();
  return impl ? impl->RegisterCallback(key, callback) : -1;
}

int TIEZORIOmniNotificationZOROmniNotificationImpl::UnregisterCallback(const char* key) {
  ZOROmniNotificationImpl* impl = Implementation();
  return impl ? impl->UnregisterCallback(key) : -1;
}

HRESULT TIEZORIOmniNotificationZOROmniNotificationImpl::Subscribe(const char* token,
                                                                  ZORListValZORString users) {
  ZOROmniNotificationImpl* impl = Implementation();
  // The notifier gets a copy of its own; this adapter's copy goes when the call returns.
  return impl ? impl->Subscribe(token, users) : E_FAIL;
}

HRESULT TIEZORIOmniNotificationZOROmniNotificationImpl::Unsubscribe(const char* token,
                                                                    ZORListValZORString users) {
  ZOROmniNotificationImpl* impl = Implementation();
  return impl ? impl->Unsubscribe(token, users) : E_FAIL;
}

extern "C" ZORBaseUnknown* CreateTIEZORIOmniNotificationZOROmniNotificationImpl(
    ZORBaseUnknown* impl, ZORBaseUnknown* second) {
  // An adapter needs its meta-class; when that cannot be made, no adapter is made either.
  if (TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject() == nullptr) {
    return nullptr;
  }
  // The class-level operator new reports failure with null, and then nothing is constructed.
  try {
    return new TIEZORIOmniNotificationZOROmniNotificationImpl(impl, second);
  } catch (...) {
    return nullptr;
  }
}
