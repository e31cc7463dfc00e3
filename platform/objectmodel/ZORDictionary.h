// The runtime's dictionary: meta-classes by name, interface identifiers, and the factories that
// make an adapter presenting an interface of an implementation.
//
// All of it may be used from several threads at once (components load on several threads).
#pragma once

#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORMetaClass.h"
#include "objectmodel/ZORObjectModelExport.h"
#include "win/ZORWinTypes.h"

// The identifier under which meta-classes are entered in the dictionary.
extern ExportedByZORObjectModel const GUID CLSID_ZORMetaClass;

// Makes an adapter for the implementation object `impl`; `second` is handed on to the adapter.
// Returns the new adapter holding one reference, or null.
typedef ZORBaseUnknown* (*ZORAdapterFactory)(ZORBaseUnknown* impl, ZORBaseUnknown* second);

// The meta-class registered under `className`, made on the first call with the values given.
// Never null. `secondName` and `size` are kept for diagnostics only.
ExportedByZORObjectModel ZORMetaClass* fct_RetrieveMetaObject(const char* className,
                                                              ENUMTypeOfClass typeOfClass,
                                                              ZORMetaClass* baseMetaClass,
                                                              const char* secondName,
                                                              const char* frameworkName, long size);

// Adds a dictionary entry. Returns S_OK, or E_INVALIDARG when id and metaClass are both null.
ExportedByZORObjectModel HRESULT AddDictionary(const GUID* id, const GUID* kindId, const char* name,
                                               const char* accessorName, const char* extra,
                                               ZORMetaClass* metaClass, const char* library,
                                               void* reserved, int flags, int options, int level,
                                               const char* comment);

// Static objects of this class register, when a module is loaded, either a factory or an
// interface identifier.
class ExportedByZORObjectModel ZORFillDictionary {
 public:
  // Registers `factory` as the maker of adapters presenting `interfaceMeta` for objects of
  // `implMeta` (or of a class derived from it).
  ZORFillDictionary(ZORMetaClass* implMeta, ZORMetaClass* interfaceMeta, ZORAdapterFactory factory,
                    void* reserved, int kind);
  // Registers the interface identifier `id`, entered under `kindId`, with its meta-class.
  ZORFillDictionary(const GUID& id, const GUID& kindId, ZORMetaClass* metaClass, void* reserved);
  ~ZORFillDictionary();
  ZORFillDictionary(const ZORFillDictionary&) = delete;
  ZORFillDictionary& operator=(const ZORFillDictionary&) = delete;
};

// Lookups that the runtime itself and hosts use.

// The interface meta-class registered for `id` (by ZORFillDictionary or AddDictionary), or null.
ExportedByZORObjectModel ZORMetaClass* ZORDictionaryFindInterface(const GUID& id);
// The interface meta-class registered under `interfaceName`, or null.
ExportedByZORObjectModel ZORMetaClass* ZORDictionaryFindInterfaceByName(const char* interfaceName);
// The factory for interface `id` on `implMeta` or the nearest of its bases, or null.
ExportedByZORObjectModel ZORAdapterFactory ZORDictionaryFindFactory(const ZORMetaClass* implMeta,
                                                                    const GUID& id);
