#include "objectmodel/ZORBaseUnknown.h"

#include <cstdlib>

#include "ZORObjectModelInternal.h"
#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORMetaClass.h"
#include "objectmodel/ZORTieSupport.h"

namespace {

bool IsAdapterMeta(const ZORMetaClass* meta) {
  return meta != nullptr && meta->GetTypeOfClass() == ZORTypeOfClass_Adapter;
}

}  // namespace

ZORBaseUnknown::ZORBaseUnknown()
    : _pImplementation(nullptr), _RefCount(1), _pSecondObject(nullptr) {
  zor_objectmodel::LiveObjectCount().fetch_add(1, std::memory_order_relaxed);
}

// A copy is a new object: it holds its own creator's reference and serves no implementation.
ZORBaseUnknown::ZORBaseUnknown(const ZORBaseUnknown& /*other*/)
    : IDispatch(), _pImplementation(nullptr), _RefCount(1), _pSecondObject(nullptr) {
  zor_objectmodel::LiveObjectCount().fetch_add(1, std::memory_order_relaxed);
}

// Identity, count and adapter state belong to each object; assignment copies none of them.
ZORBaseUnknown& ZORBaseUnknown::operator=(const ZORBaseUnknown& /*other*/) {
  return *this;
}

ZORBaseUnknown::~ZORBaseUnknown() {
  zor_objectmodel::LiveObjectCount().fetch_sub(1, std::memory_order_relaxed);
}

void* ZORBaseUnknown::operator new(std::size_t size) noexcept {
  if (zor_objectmodel::TakePendingFailure(zor_objectmodel::PendingAllocationFailures())) {
    return nullptr;
  }
  return std::malloc(size != 0 ? size : 1);
}

void ZORBaseUnknown::operator delete(void* p) noexcept {
  std::free(p);
}

ZORMetaClass* ZORBaseUnknown::MetaObject() {
  static ZORMetaClass* const meta = zor_objectmodel::MakeRuntimeMetaClass(
      nullptr, "ZORBaseUnknown", nullptr, nullptr, ZORTypeOfClass_Implementation);
  return meta;
}

HRESULT STDMETHODCALLTYPE ZORBaseUnknown::QueryInterface(REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  ZORMetaClass* meta = GetMetaObject();
  // An adapter that leaves slot 0 to the base still answers as an adapter.
  if (IsAdapterMeta(meta)) {
    return Tie_Query(this, _pImplementation, _pSecondObject, meta, 1, iid, ppv);
  }
  if (iid == IID_IUnknown) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ZORAdapterFactory factory = ZORDictionaryFindFactory(meta, iid);
  if (factory == nullptr) return E_NOINTERFACE;
  // Called with no lock held: making an adapter may enter meta-classes in the dictionary.
  ZORBaseUnknown* adapter = factory(this, nullptr);
  if (adapter == nullptr) return E_OUTOFMEMORY;
  *ppv = adapter;  // born holding one reference, the caller's
  return S_OK;
}

ULONG STDMETHODCALLTYPE ZORBaseUnknown::AddRef() {
  return static_cast<ULONG>(zor_objectmodel::IncrementCount(&_RefCount));
}

ULONG STDMETHODCALLTYPE ZORBaseUnknown::Release() {
  int32_t remaining = 0;
  if (zor_objectmodel::ReleaseReference(&_RefCount, &remaining)) delete this;
  return static_cast<ULONG>(remaining);
}

HRESULT STDMETHODCALLTYPE ZORBaseUnknown::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 0;  // no type information is offered
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ZORBaseUnknown::GetTypeInfo(UINT /*iTInfo*/, LCID /*lcid*/,
                                                      ITypeInfo** ppTInfo) {
  if (ppTInfo != nullptr) *ppTInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ZORBaseUnknown::GetIDsOfNames(REFIID /*riid*/, LPOLESTR* /*rgszNames*/,
                                                        UINT /*cNames*/, LCID /*lcid*/,
                                                        DISPID* /*rgDispId*/) {
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ZORBaseUnknown::Invoke(DISPID /*dispIdMember*/, REFIID /*riid*/,
                                                 LCID /*lcid*/, WORD /*wFlags*/,
                                                 DISPPARAMS* /*pDispParams*/,
                                                 VARIANT* /*pVarResult*/, EXCEPINFO* /*pExcepInfo*/,
                                                 UINT* /*puArgErr*/) {
  return E_NOTIMPL;
}

ZORBaseUnknown* ZORBaseUnknown::QueryInterface(const char* interfaceName) const {
  ZORMetaClass* interfaceMeta = ZORDictionaryFindInterfaceByName(interfaceName);
  if (interfaceMeta == nullptr) return nullptr;
  void* found = nullptr;
  // Querying hands out a new reference; it does not change the object as its users see it.
  HRESULT hr =
      const_cast<ZORBaseUnknown*>(this)->QueryInterface(interfaceMeta->GetClassId(), &found);
  if (FAILED(hr)) return nullptr;
  return static_cast<ZORBaseUnknown*>(static_cast<IUnknown*>(found));
}

ZORMetaClass* ZORBaseUnknown::GetMetaObject() const {
  return MetaObject();
}

const char* ZORBaseUnknown::IsA() const {
  ZORMetaClass* meta = GetMetaObject();
  return meta != nullptr ? meta->GetClassName() : "";
}

int ZORBaseUnknown::IsAKindOf(const char* className) const {
  ZORMetaClass* meta = GetMetaObject();
  return meta != nullptr ? meta->IsAKindOf(className) : 0;
}

ZORBaseUnknown* ZORBaseUnknown::GetImpl(int /*mode*/) const {
  if (IsAdapterMeta(GetMetaObject())) return _pImplementation;
  return const_cast<ZORBaseUnknown*>(this);
}

// Re-pointing an adapter is a set-up step: it must not run while other threads use the same
// adapter, whose calls read the implementation pointer.
HRESULT ZORBaseUnknown::SetImpl(ZORBaseUnknown* impl) {
  if (!IsAdapterMeta(GetMetaObject())) return E_FAIL;  // only an adapter has an implementation
  // Count the new one first, so that setting the same implementation again cannot free it.
  if (impl != nullptr) impl->AddRef();
  ZORBaseUnknown* previous = _pImplementation;
  _pImplementation = impl;
  if (previous != nullptr) previous->Release();
  return S_OK;
}

int ZORBaseUnknown::IsNull() const {
  return IsAdapterMeta(GetMetaObject()) && _pImplementation == nullptr ? 1 : 0;
}

int ZORBaseUnknown::IsEqual(const ZORBaseUnknown* other) const {
  if (other == nullptr) return 0;
  if (other == this) return 1;
  ZORBaseUnknown* mine = GetImpl();
  // Two adapters without an implementation reach nothing, so they are not the same.
  return mine != nullptr && mine == other->GetImpl() ? 1 : 0;
}

HRESULT ZORBaseUnknown::ChangeComponentState(ENUMComponentState /*fromState*/,
                                             ENUMComponentState /*toState*/) {
  // The runtime keeps no life-cycle state of its own for an object.
  return S_OK;
}
