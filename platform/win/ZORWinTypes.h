// The component-object types the platform is built on.
//
// On Windows they come from the system headers. Elsewhere this header defines the same names
// with the same sizes and the same virtual-slot order, so that code written against them reads
// and behaves the same on every system.
#pragma once

#if defined(_WIN32)

#include <oaidl.h>
#include <objbase.h>
#include <unknwn.h>
#include <windows.h>

#else  // !_WIN32

#include <cstdint>
#include <cstring>

// Outside Windows, supplies the integer, identifier and interface types that component code is
// written against. A caller passes an interface's GUID to QueryInterface, reads the outcome from
// the sign of the returned HRESULT, and balances references with AddRef and Release. The integers
// are fixed-width because `long` is 64 bits wide on 64-bit Linux but 32 on Windows.
typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef uint16_t WORD;
typedef wchar_t OLECHAR;
typedef OLECHAR* LPOLESTR;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding, so comparing raw memory compares
// exactly the fields.
inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
  return !(a == b);
}

#define STDMETHODCALLTYPE

#define S_OK (static_cast<HRESULT>(0x00000000L))
#define S_FALSE (static_cast<HRESULT>(0x00000001L))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001L))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002L))
#define E_POINTER (static_cast<HRESULT>(0x80004003L))
#define E_FAIL (static_cast<HRESULT>(0x80004005L))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000EL))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057L))
// Only the sign counts: E_FAIL, 0x80004005, becomes -2147467259 as a 32-bit HRESULT and fails,
// while S_FALSE is 1 and still succeeds.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020400-0000-0000-C000-000000000046}
inline constexpr GUID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Declared without a definition, which is enough for the pointer parameters of IDispatch.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

// Declaration order fixes the virtual slots: these three take 0 to 2 and IDispatch continues with
// 3 to 6, so reordering breaks callers already compiled.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Protected, so no client can delete through an interface pointer and must call Release;
  // non-virtual, so it takes no slot.
  ~IUnknown() = default;
};

struct IDispatch : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                  LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};

#endif  // _WIN32
