// Adapter support: the functions through which an adapter (tie) class manages the three base
// members it works on: the implementation pointer, the reference count and the second object.
//
// An adapter holds one reference on its implementation from Tie_Construct until Tie_Destruct,
// so the implementation lives at least as long as any adapter presenting it.
#pragma once

#include <cstdint>

#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORMetaClass.h"
#include "objectmodel/ZORObjectModelExport.h"
#include "win/ZORWinTypes.h"

typedef ZORBaseUnknown* (*ZORNullObjectFunction)();

// Ties the adapter to `impl`: stores it (counted) in *implSlot and `second` in *secondSlot.
// Returns the adapter as a base object.
ExportedByZORObjectModel ZORBaseUnknown* Tie_Construct(
    IUnknown* adapter, ZORMetaClass* adapterMeta, ZORBaseUnknown** implSlot, int kind,
    ZORBaseUnknown* impl, const GUID& implClassId, ENUMTypeOfClass implTypeOfClass,
    ZORBaseUnknown* lastConstructed, ZORNullObjectFunction nullObject, ZORBaseUnknown* second,
    ZORBaseUnknown** secondSlot);

// The adapter's QueryInterface: itself (counted) for IUnknown and for the interface it
// presents; otherwise the question goes to the implementation.
ExportedByZORObjectModel HRESULT Tie_Query(IUnknown* adapter, ZORBaseUnknown* impl,
                                           ZORBaseUnknown* second, ZORMetaClass* adapterMeta,
                                           int kind, REFIID iid, void** ppv);

// Counts one more reference on the adapter, atomically. Returns the new count.
ExportedByZORObjectModel ULONG Tie_AddRef(ZORBaseUnknown* impl, ENUMTypeOfClass typeOfClass,
                                          int32_t* refCount);

// Gives up one reference on the adapter, atomically. Returns the new count; when it reaches 0, sets
// *deleteAdapter to 1 and the adapter must delete itself.
ExportedByZORObjectModel ULONG Tie_Release(int* deleteAdapter, ZORBaseUnknown** implSlot,
                                           ZORBaseUnknown* second, ENUMTypeOfClass typeOfClass,
                                           int32_t* refCount);

// Run by the adapter's destructor: gives up the adapter's reference on its implementation and
// clears *implSlot.
ExportedByZORObjectModel void Tie_Destruct(IUnknown* adapter, ZORBaseUnknown** implSlot,
                                           ENUMTypeOfClass typeOfClass, int32_t refCount);
