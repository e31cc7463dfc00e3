// ZORBaseUnknown: the base of every object-model class.
//
// An object is born holding one reference, its creator's; the Release that gives up the last
// reference destroys it. Reference counts are atomic, so references may be taken and given up on
// any thread. Objects are allocated through the class-level operator new, which reports
// failure with a null result instead of throwing, so callers test what it gives.
//
// Hosts derive from this class, so its layout is the same under every compiler and C++
// library: the reference count is a plain signed 32-bit integer, which the runtime alone
// changes, atomically (AddRef, Release and the adapter-support functions).
#pragma once

#include <cstddef>
#include <cstdint>

#include "objectmodel/ZORObjectModelExport.h"
#include "win/ZORWinTypes.h"

class ZORMetaClass;

// The kind of class a meta-class describes. The numbers are the runtime's own; the module passes
// the values it is given and reads the others from meta-classes.
enum ENUMTypeOfClass : int {
  ZORTypeOfClass_None = 0,
  ZORTypeOfClass_Implementation = 1,  // a class with data and behaviour
  ZORTypeOfClass_Extension = 2,
  ZORTypeOfClass_CodeExtension = 3,
  ZORTypeOfClass_DataExtension = 4,
  ZORTypeOfClass_TransientExtension = 5,
  ZORTypeOfClass_Adapter = 6,  // an adapter (tie) presenting an interface of an implementation
  ZORTypeOfClass_Component = 7,
  ZORTypeOfClass_Interface = 8,  // an abstract interface
};

// Life-cycle states a component may be moved through with ChangeComponentState.
enum ENUMComponentState : int {
  ZORComponentState_Created = 0,
  ZORComponentState_Active = 1,
  ZORComponentState_Deactivated = 2,
};

// Windows' own IDispatch declares no virtual destructor; this class's destructor is virtual, so
// deleting through a ZORBaseUnknown is sound, and nothing deletes through an IDispatch.
#if defined(_WIN32) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class ExportedByZORObjectModel ZORBaseUnknown : public IDispatch {
 public:
  ZORBaseUnknown();
  ZORBaseUnknown(const ZORBaseUnknown& other);
  ZORBaseUnknown& operator=(const ZORBaseUnknown& other);

  // Never throws: a null result means the allocation failed.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // The meta-class of ZORBaseUnknown itself, the root of every meta-class chain.
  static ZORMetaClass* MetaObject();

  // Slots 0 to 6: IDispatch.
  // QueryInterface on an implementation object hands back, for an interface that a factory is
  // registered for (on the object's meta-class or one of its bases), a new counted adapter that
  // keeps the object alive. IID_IUnknown gives the object itself. On failure *ppv is null and
  // the result is E_NOINTERFACE (E_POINTER for a null ppv).
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // Slot 7: the interface registered under that name, as a counted pointer the caller
  // releases, or null.
  virtual ZORBaseUnknown* QueryInterface(const char* interfaceName) const;
  // Slot 8.
  virtual ~ZORBaseUnknown();
  // Slot 9: the object's meta-class.
  virtual ZORMetaClass* GetMetaObject() const;
  // Slot 10: the class name held by the object's meta-class.
  virtual const char* IsA() const;
  // Slot 11: non-zero when the object's meta-class or one of its bases has that name.
  virtual int IsAKindOf(const char* className) const;
  // Slot 12: the object that carries the data: the implementation behind an adapter, the
  // object itself otherwise. Not counted.
  virtual ZORBaseUnknown* GetImpl(int mode = 0) const;
  // Slot 13: points an adapter at another implementation; the runtime counts the reference.
  virtual HRESULT SetImpl(ZORBaseUnknown* impl);
  // Slot 14: non-zero for an adapter that no longer has an implementation.
  virtual int IsNull() const;
  // Slot 15: non-zero when both handles reach the same implementation.
  virtual int IsEqual(const ZORBaseUnknown* other) const;
  // Slot 16: moves the object to another life-cycle state.
  virtual HRESULT ChangeComponentState(ENUMComponentState fromState, ENUMComponentState toState);

 protected:
  // Used by adapters through the adapter-support functions (ZORTieSupport.h).
  ZORBaseUnknown* _pImplementation;
  // Changed only through the runtime's functions, which treat it atomically; read it only
  // where no other thread can hold a reference (an adapter's destructor).
  int32_t _RefCount;
  ZORBaseUnknown* _pSecondObject;
};
#if defined(_WIN32) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
