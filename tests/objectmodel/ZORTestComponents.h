// Small object-model classes for the runtime's tests, built the way a component module builds
// its own: interfaces with meta-classes entered in the dictionary, implementation classes whose
// meta-classes come from fct_RetrieveMetaObject, and adapters that present an interface of an
// implementation through the adapter-support functions, registered by static objects at load.
//
//   ZORITestWidget (interface)  <- adapter TIEZORITestWidgetZORTestWidgetImpl, factory registered
//                                  on ZORTestWidgetImpl (so found for ZORTestGadgetImpl too)
//   ZORITestGauge  (interface)  <- adapter TIEZORITestGaugeZORTestGadgetImpl, factory registered
//                                  on ZORTestGadgetImpl only
//   ZORTestWidgetImpl <- ZORTestGadgetImpl (implementations)
#pragma once

#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORMetaClass.h"
#include "win/ZORWinTypes.h"

extern GUID IID_ZORITestWidget;
extern GUID IID_ZORITestGauge;

class ZORITestWidget : public ZORBaseUnknown {
 public:
  static ZORMetaClass* MetaObject();
  virtual int Ping(int value) = 0;
};

class ZORITestGauge : public ZORBaseUnknown {
 public:
  static ZORMetaClass* MetaObject();
  virtual int Level() = 0;
};

class ZORTestWidgetImpl : public ZORBaseUnknown {
 public:
  static ZORMetaClass* MetaObject();
  ZORMetaClass* GetMetaObject() const override { return MetaObject(); }
  int Ping(int value) const { return value + 1; }
};

class ZORTestGadgetImpl : public ZORTestWidgetImpl {
 public:
  static ZORMetaClass* MetaObject();
  ZORMetaClass* GetMetaObject() const override { return MetaObject(); }
  int Level() const { return 7; }
};

class TIEZORITestWidgetZORTestWidgetImpl : public ZORITestWidget {
 public:
  TIEZORITestWidgetZORTestWidgetImpl(ZORBaseUnknown* impl, ZORBaseUnknown* second);
  ~TIEZORITestWidgetZORTestWidgetImpl() override;
  static ZORMetaClass* MetaObject();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  using ZORBaseUnknown::QueryInterface;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  ZORMetaClass* GetMetaObject() const override { return MetaObject(); }
  int Ping(int value) override;
};

class TIEZORITestGaugeZORTestGadgetImpl : public ZORITestGauge {
 public:
  TIEZORITestGaugeZORTestGadgetImpl(ZORBaseUnknown* impl, ZORBaseUnknown* second);
  ~TIEZORITestGaugeZORTestGadgetImpl() override;
  static ZORMetaClass* MetaObject();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  using ZORBaseUnknown::QueryInterface;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  ZORMetaClass* GetMetaObject() const override { return MetaObject(); }
  int Level() override;
};

ZORBaseUnknown* CreateTIEZORITestWidgetZORTestWidgetImpl(ZORBaseUnknown* impl,
                                                         ZORBaseUnknown* second);
ZORBaseUnknown* CreateTIEZORITestGaugeZORTestGadgetImpl(ZORBaseUnknown* impl,
                                                        ZORBaseUnknown* second);

// The reference count an object holds now, read by taking one reference and giving it back.
inline ULONG CurrentRefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}
