// The dictionary. Modules fill it from their static initialisers while they load, possibly on
// several threads, so all of it sits behind one mutex, and the dictionary itself is made on
// first use and never destroyed: a module unloaded after the runtime's own statics are gone
// must still find it.
//
// What a module enters goes with it. Its registration objects (ZORFillDictionary) are statics of
// the module, destroyed at its unload, and take their own entries with them; entries that the
// module added with AddDictionary are remembered with the module that made the call (the one
// whose code the call returns to) and go when the first registration object of that module
// goes. Otherwise a module loaded again would find its first load's entries, meta-classes that
// the first load freed or leaked, and the dictionary would grow at every load.
#include "objectmodel/ZORDictionary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "ZORMutex.h"
#include "ZORObjectModelInternal.h"
#include "ZORObjectModelOs.h"

#if defined(_MSC_VER)
#include <intrin.h>
#define ZOR_RETURN_ADDRESS() _ReturnAddress()
#else
#define ZOR_RETURN_ADDRESS() __builtin_return_address(0)
#endif

// {6E2B9C41-7D0A-4F53-A1E8-3B5C2D9F0A17}
const GUID CLSID_ZORMetaClass = {
    0x6E2B9C41, 0x7D0A, 0x4F53, {0xA1, 0xE8, 0x3B, 0x5C, 0x2D, 0x9F, 0x0A, 0x17}};

namespace {

std::string TextOrEmpty(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

struct DictionaryEntry {
  GUID id{};
  GUID kindId{};
  std::string name;
  std::string accessorName;
  std::string extra;
  ZORMetaClass* metaClass = nullptr;
  std::string library;
  void* reserved = nullptr;
  int flags = 0;
  int options = 0;
  int level = 0;
  std::string comment;
  const void* module = nullptr;  // the module that added it (ModuleOf), null when unknown
};

struct InterfaceEntry {
  GUID id{};  // the null identifier when the entry is known by name only
  std::string name;
  ZORMetaClass* metaClass = nullptr;
  const ZORFillDictionary* owner = nullptr;  // the registration object that entered it, if any
  const void* module = nullptr;              // for an AddDictionary entry, the module that added it
};

struct FactoryEntry {
  ZORMetaClass* implMeta = nullptr;
  ZORMetaClass* interfaceMeta = nullptr;
  ZORAdapterFactory factory = nullptr;
  void* reserved = nullptr;
  int kind = 0;
  const ZORFillDictionary* owner = nullptr;
};

struct RetrievedMetaClass {
  ZORMetaClass* metaClass = nullptr;
  std::string secondName;  // kept for diagnostics
  long size = 0;           // kept for diagnostics
};

struct Dictionary {
  zor::Mutex mutex;
  std::vector<DictionaryEntry> entries ZOR_GUARDED_BY(mutex);
  std::vector<InterfaceEntry> interfaces ZOR_GUARDED_BY(mutex);
  std::vector<FactoryEntry> factories ZOR_GUARDED_BY(mutex);
  std::map<std::string, RetrievedMetaClass> retrieved ZOR_GUARDED_BY(mutex);

  // The first registration of an identifier or name wins; repeating one adds nothing.
  void AddInterfaceLocked(const GUID& id, const std::string& name, ZORMetaClass* metaClass,
                          const ZORFillDictionary* owner, const void* module) ZOR_REQUIRES(mutex) {
    for (const InterfaceEntry& e : interfaces) {
      if (e.metaClass == metaClass && e.id == id && e.name == name) return;
    }
    interfaces.push_back(InterfaceEntry{id, name, metaClass, owner, module});
  }
};

Dictionary& TheDictionary() {
  static Dictionary* dictionary = [] {
    Dictionary* d = new (std::nothrow) Dictionary;
    if (d == nullptr) {
      std::fprintf(stderr, "ZORObjectModel: out of memory making the dictionary\n");
      std::abort();
    }
    return d;
  }();
  return *dictionary;
}

}  // namespace

ZORMetaClass* fct_RetrieveMetaObject(const char* className, ENUMTypeOfClass typeOfClass,
                                     ZORMetaClass* baseMetaClass, const char* secondName,
                                     const char* frameworkName, long size) {
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  ZORMetaClass* made = nullptr;
  try {
    const std::string key = TextOrEmpty(className);
    auto found = d.retrieved.find(key);
    if (found != d.retrieved.end()) return found->second.metaClass;
    made = zor_objectmodel::MakeRuntimeMetaClass(nullptr, className, baseMetaClass, nullptr,
                                                 typeOfClass);
    made->SetFWname(frameworkName);
    d.retrieved.emplace(key, RetrievedMetaClass{made, TextOrEmpty(secondName), size});
  } catch (...) {
    // Out of memory while entering it: the caller still gets a meta-class (never null), only a
    // later call for the same name may make another one.
    if (made == nullptr) {
      made = zor_objectmodel::MakeRuntimeMetaClass(nullptr, className, baseMetaClass, nullptr,
                                                   typeOfClass);
      made->SetFWname(frameworkName);
    }
  }
  return made;
}

HRESULT AddDictionary(const GUID* id, const GUID* kindId, const char* name,
                      const char* accessorName, const char* extra, ZORMetaClass* metaClass,
                      const char* library, void* reserved, int flags, int options, int level,
                      const char* comment) {
  if (id == nullptr && metaClass == nullptr) return E_INVALIDARG;
  const void* caller = zor_objectmodel::os::ModuleOf(ZOR_RETURN_ADDRESS());
  try {
    DictionaryEntry entry;
    if (id != nullptr) entry.id = *id;
    if (kindId != nullptr) entry.kindId = *kindId;
    entry.name = TextOrEmpty(name);
    entry.accessorName = TextOrEmpty(accessorName);
    entry.extra = TextOrEmpty(extra);
    entry.metaClass = metaClass;
    entry.library = TextOrEmpty(library);
    entry.reserved = reserved;
    entry.flags = flags;
    entry.options = options;
    entry.level = level;
    entry.comment = TextOrEmpty(comment);
    entry.module = caller;

    Dictionary& d = TheDictionary();
    zor::Lock lock(d.mutex);
    d.entries.push_back(entry);
    // An interface's meta-class entered here makes the interface known by identifier and name.
    if (metaClass != nullptr && metaClass->GetTypeOfClass() == ZORTypeOfClass_Interface) {
      const GUID& interfaceId = id != nullptr ? *id : metaClass->GetClassId();
      d.AddInterfaceLocked(interfaceId, metaClass->GetClassName(), metaClass, nullptr, caller);
      if (!entry.name.empty() && entry.name != metaClass->GetClassName()) {
        d.AddInterfaceLocked(interfaceId, entry.name, metaClass, nullptr, caller);
      }
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

ZORFillDictionary::ZORFillDictionary(ZORMetaClass* implMeta, ZORMetaClass* interfaceMeta,
                                     ZORAdapterFactory factory, void* reserved, int kind) {
  if (implMeta == nullptr || interfaceMeta == nullptr || factory == nullptr) return;
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  try {
    d.factories.push_back(FactoryEntry{implMeta, interfaceMeta, factory, reserved, kind, this});
  } catch (...) {
    // Out of memory at load: the factory stays unknown, and queries for it fail cleanly.
  }
}

ZORFillDictionary::ZORFillDictionary(const GUID& id, const GUID& /*kindId*/,
                                     ZORMetaClass* metaClass, void* /*reserved*/) {
  if (metaClass == nullptr) return;
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  try {
    d.AddInterfaceLocked(id, metaClass->GetClassName(), metaClass, this, nullptr);
  } catch (...) {
    // As above: the identifier stays unknown.
  }
}

// A registration object goes away when its module is unloaded, and with it the code its factory
// points into: what it entered goes too, so that a query never calls into an unloaded module and
// the module, loaded again, registers afresh (the first registration would otherwise win).
//
// A registration object that is a static of a module also takes what that module added with
// AddDictionary (see the top of this file). One that lives elsewhere (on the stack, on the heap)
// belongs to no module and takes only its own entries.
ZORFillDictionary::~ZORFillDictionary() {
  const void* module = zor_objectmodel::os::ModuleOf(this);
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  d.factories.erase(std::remove_if(d.factories.begin(), d.factories.end(),
                                   [this](const FactoryEntry& f) { return f.owner == this; }),
                    d.factories.end());
  d.interfaces.erase(std::remove_if(d.interfaces.begin(), d.interfaces.end(),
                                    [this, module](const InterfaceEntry& e) {
                                      return e.owner == this ||
                                             (module != nullptr && e.module == module);
                                    }),
                     d.interfaces.end());
  if (module != nullptr) {
    d.entries.erase(
        std::remove_if(d.entries.begin(), d.entries.end(),
                       [module](const DictionaryEntry& e) { return e.module == module; }),
        d.entries.end());
  }
}

namespace zor_objectmodel {

long DictionaryEntryCount() {
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  return static_cast<long>(d.entries.size() + d.interfaces.size() + d.factories.size());
}

}  // namespace zor_objectmodel

ZORMetaClass* ZORDictionaryFindInterface(const GUID& id) {
  if (zor_objectmodel::IsNullGuid(id)) return nullptr;
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  for (const InterfaceEntry& e : d.interfaces) {
    if (e.id == id) return e.metaClass;
  }
  return nullptr;
}

ZORMetaClass* ZORDictionaryFindInterfaceByName(const char* interfaceName) {
  if (interfaceName == nullptr || *interfaceName == '\0') return nullptr;
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  for (const InterfaceEntry& e : d.interfaces) {
    if (e.name == interfaceName) return e.metaClass;
  }
  return nullptr;
}

ZORAdapterFactory ZORDictionaryFindFactory(const ZORMetaClass* implMeta, const GUID& id) {
  if (implMeta == nullptr || zor_objectmodel::IsNullGuid(id)) return nullptr;
  Dictionary& d = TheDictionary();
  zor::Lock lock(d.mutex);
  // The nearest meta-class along the chain that has a factory for the interface wins.
  const ZORMetaClass* meta = implMeta;
  for (int depth = 0; meta != nullptr && depth < zor_objectmodel::kMaxMetaClassDepth; ++depth) {
    for (const FactoryEntry& f : d.factories) {
      if (f.implMeta == meta && f.interfaceMeta->GetClassId() == id) return f.factory;
    }
    meta = meta->GetBaseMetaClass();
  }
  return nullptr;
}
