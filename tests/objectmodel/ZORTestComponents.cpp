#include "ZORTestComponents.h"

#include <atomic>

#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORTieSupport.h"

// Initialized from constants, so the value is in place before any load-time registration reads it
// through its address.
GUID IID_ZORITestWidget = {
    0x1F0C2B7A, 0x3E41, 0x4C9D, {0x8A, 0x10, 0x5B, 0x6E, 0x7C, 0x21, 0x90, 0x3D}};
GUID IID_ZORITestGauge = {
    0x2A7D4E19, 0x6B02, 0x4F8E, {0x9C, 0x33, 0x1D, 0x4A, 0x5F, 0x62, 0x07, 0xB8}};

namespace {

// Called once per interface, from the static inside MetaObject. The result is never deleted,
// because the dictionary entry made here points to it.
ZORMetaClass* MakeInterfaceMeta(GUID* id, const char* name) {
  ZORMetaClass* meta =
      new ZORMetaClass(id, name, ZORBaseUnknown::MetaObject(), nullptr, ZORTypeOfClass_Interface);
  AddDictionary(id, &CLSID_ZORMetaClass, name, "MetaObject", nullptr, meta, nullptr, nullptr, 1, 0,
                2, nullptr);
  meta->SetFWname("ZORObjectModelTests");
  return meta;
}

// Both adapter constructors pass this function to Tie_Construct, which so gets a source of objects
// that yields null.
ZORBaseUnknown* NullObject() {
  return nullptr;
}

// Holds what the latest Tie_Construct returned, as input for the next one; both adapter classes
// share it. Atomic because adapters are constructed on several threads at once.
std::atomic<ZORBaseUnknown*> LastConstructed{nullptr};

}  // namespace

ZORMetaClass* ZORITestWidget::MetaObject() {
  // A local static is initialized once even when threads race here, so all callers share one
  // meta-class and the interface is entered once.
  static ZORMetaClass* const meta = MakeInterfaceMeta(&IID_ZORITestWidget, "ZORITestWidget");
  return meta;
}

ZORMetaClass* ZORITestGauge::MetaObject() {
  static ZORMetaClass* const meta = MakeInterfaceMeta(&IID_ZORITestGauge, "ZORITestGauge");
  return meta;
}

ZORMetaClass* ZORTestWidgetImpl::MetaObject() {
  static ZORMetaClass* const meta = fct_RetrieveMetaObject(
      "ZORTestWidgetImpl", ZORTypeOfClass_Implementation, ZORBaseUnknown::MetaObject(), "ZORnull",
      "ZORObjectModelTests", static_cast<long>(sizeof(ZORTestWidgetImpl)));
  return meta;
}

ZORMetaClass* ZORTestGadgetImpl::MetaObject() {
  // Naming the widget's meta-class as base creates that one first and puts it on the gadget's
  // chain, which lets the widget's factory serve gadgets too.
  static ZORMetaClass* const meta = fct_RetrieveMetaObject(
      "ZORTestGadgetImpl", ZORTypeOfClass_Implementation, ZORTestWidgetImpl::MetaObject(),
      "ZORnull", "ZORObjectModelTests", static_cast<long>(sizeof(ZORTestGadgetImpl)));
  return meta;
}

// ---- TIEZORITestWidgetZORTestWidgetImpl

ZORMetaClass* TIEZORITestWidgetZORTestWidgetImpl::MetaObject() {
  // Carries the interface's identifier and name, so IsA on an adapter reports "ZORITestWidget".
  // The base is the interface's meta-class, and the fourth argument names the implementation
  // served.
  static ZORMetaClass* const meta =
      new ZORMetaClass(&IID_ZORITestWidget, "ZORITestWidget", ZORITestWidget::MetaObject(),
                       ZORTestWidgetImpl::MetaObject(), ZORTypeOfClass_Adapter);
  return meta;
}

TIEZORITestWidgetZORTestWidgetImpl::TIEZORITestWidgetZORTestWidgetImpl(ZORBaseUnknown* impl,
                                                                       ZORBaseUnknown* second) {
  ZORMetaClass* implMeta = ZORTestWidgetImpl::MetaObject();
  // Tie_Construct receives the addresses of both pointer members, so it is the place where the
  // adapter is bound to its implementation.
  LastConstructed.store(Tie_Construct(
      this, MetaObject(), &_pImplementation, 1, impl, implMeta->GetClassId(),
      implMeta->GetTypeOfClass(), LastConstructed.load(), &NullObject, second, &_pSecondObject));
}

TIEZORITestWidgetZORTestWidgetImpl::~TIEZORITestWidgetZORTestWidgetImpl() {
  Tie_Destruct(this, &_pImplementation, MetaObject()->GetTypeOfClass(), _RefCount);
}

HRESULT STDMETHODCALLTYPE TIEZORITestWidgetZORTestWidgetImpl::QueryInterface(REFIID iid,
                                                                             void** ppv) {
  // An adapter answers with itself for its own interface and for IUnknown; other identifiers go on
  // to the implementation.
  return Tie_Query(this, _pImplementation, _pSecondObject, MetaObject(), 1, iid, ppv);
}

ULONG STDMETHODCALLTYPE TIEZORITestWidgetZORTestWidgetImpl::AddRef() {
  return Tie_AddRef(_pImplementation, MetaObject()->GetTypeOfClass(), &_RefCount);
}

ULONG STDMETHODCALLTYPE TIEZORITestWidgetZORTestWidgetImpl::Release() {
  int deleteAdapter = 0;
  // Tie_Release only reports through the flag that the adapter must go; the deletion is left to
  // this method. The count is kept in a local because no member may be read after delete this.
  ULONG count = Tie_Release(&deleteAdapter, &_pImplementation, _pSecondObject,
                            MetaObject()->GetTypeOfClass(), &_RefCount);
  if (deleteAdapter != 0) delete this;
  return count;
}

int TIEZORITestWidgetZORTestWidgetImpl::Ping(int value) {
  // The cast is unchecked: the implementation must be non-null and a ZORTestWidgetImpl or derived
  // from it. Registering the factory on that class gives this for adapters made by a query.
  return static_cast<ZORTestWidgetImpl*>(_pImplementation)->Ping(value);
}

ZORBaseUnknown* CreateTIEZORITestWidgetZORTestWidgetImpl(ZORBaseUnknown* impl,
                                                         ZORBaseUnknown* second) {
  // The new adapter starts with one reference, which belongs to the caller. If the allocation
  // fails the result is null, and the query that asked for it fails.
  return new TIEZORITestWidgetZORTestWidgetImpl(impl, second);
}

// ---- TIEZORITestGaugeZORTestGadgetImpl

ZORMetaClass* TIEZORITestGaugeZORTestGadgetImpl::MetaObject() {
  // Names the gadget as the implementation, so creating this also creates the gadget's chain down
  // to ZORBaseUnknown.
  static ZORMetaClass* const meta =
      new ZORMetaClass(&IID_ZORITestGauge, "ZORITestGauge", ZORITestGauge::MetaObject(),
                       ZORTestGadgetImpl::MetaObject(), ZORTypeOfClass_Adapter);
  return meta;
}

TIEZORITestGaugeZORTestGadgetImpl::TIEZORITestGaugeZORTestGadgetImpl(ZORBaseUnknown* impl,
                                                                     ZORBaseUnknown* second) {
  ZORMetaClass* implMeta = ZORTestGadgetImpl::MetaObject();
  // Reads and replaces the same shared value as the widget adapter's constructor, so the two kinds
  // of adapter feed each other.
  LastConstructed.store(Tie_Construct(
      this, MetaObject(), &_pImplementation, 1, impl, implMeta->GetClassId(),
      implMeta->GetTypeOfClass(), LastConstructed.load(), &NullObject, second, &_pSecondObject));
}

TIEZORITestGaugeZORTestGadgetImpl::~TIEZORITestGaugeZORTestGadgetImpl() {
  Tie_Destruct(this, &_pImplementation, MetaObject()->GetTypeOfClass(), _RefCount);
}

HRESULT STDMETHODCALLTYPE TIEZORITestGaugeZORTestGadgetImpl::QueryInterface(REFIID iid,
                                                                            void** ppv) {
  return Tie_Query(this, _pImplementation, _pSecondObject, MetaObject(), 1, iid, ppv);
}

ULONG STDMETHODCALLTYPE TIEZORITestGaugeZORTestGadgetImpl::AddRef() {
  return Tie_AddRef(_pImplementation, MetaObject()->GetTypeOfClass(), &_RefCount);
}

ULONG STDMETHODCALLTYPE TIEZORITestGaugeZORTestGadgetImpl::Release() {
  int deleteAdapter = 0;
  // As in the widget's adapter, the count has to be saved before the object may delete itself.
  ULONG count = Tie_Release(&deleteAdapter, &_pImplementation, _pSecondObject,
                            MetaObject()->GetTypeOfClass(), &_RefCount);
  if (deleteAdapter != 0) delete this;
  return count;
}

int TIEZORITestGaugeZORTestGadgetImpl::Level() {
  // Needs a real gadget: a plain ZORTestWidgetImpl would not satisfy this cast, which is why the
  // factory is registered on the gadget only.
  return static_cast<ZORTestGadgetImpl*>(_pImplementation)->Level();
}

ZORBaseUnknown* CreateTIEZORITestGaugeZORTestGadgetImpl(ZORBaseUnknown* impl,
                                                        ZORBaseUnknown* second) {
  return new TIEZORITestGaugeZORTestGadgetImpl(impl, second);
}

// ---- Registrations made at load, as a component module makes them. The widget's identifier
// is entered with ZORFillDictionary; the gauge is known only through its interface's
// AddDictionary entry.

namespace {

// Evaluating the arguments creates the meta-classes on the spot, so this works whatever other
// static objects exist by then.
ZORFillDictionary WidgetFactoryRegistration(ZORTestWidgetImpl::MetaObject(),
                                            ZORITestWidget::MetaObject(),
                                            &CreateTIEZORITestWidgetZORTestWidgetImpl, nullptr, 1);
// Asking for the gauge's meta-class here also runs its AddDictionary call, which makes the gauge
// findable by identifier and name.
ZORFillDictionary GaugeFactoryRegistration(ZORTestGadgetImpl::MetaObject(),
                                           ZORITestGauge::MetaObject(),
                                           &CreateTIEZORITestGaugeZORTestGadgetImpl, nullptr, 1);
// Adds only the identifier; the factory for the same interface is entered separately above.
ZORFillDictionary WidgetIdentifierRegistration(IID_ZORITestWidget, CLSID_ZORMetaClass,
                                               ZORITestWidget::MetaObject(), nullptr);

}  // namespace
