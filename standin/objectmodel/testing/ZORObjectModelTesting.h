// Test hooks of the object-model runtime stand-in, in its test-only build (ZORObjectModelTesting)
// alone: the shipped library has none of them.
#pragma once

#include "objectmodel/ZORObjectModelExport.h"

// Test hook: the next `count` calls of ZORBaseUnknown::operator new return null, as when memory
// runs out. 0 (or a negative count) makes allocations succeed again.
ExportedByZORObjectModel void ZORObjectModelTesting_FailAllocations(int count);

// Test hook: the number of ZORBaseUnknown objects (of any derived class) alive now, counted by
// the base's constructors and destructor.
ExportedByZORObjectModel long ZORObjectModelTesting_LiveObjects();

// Test hook: the next `count` calls of ZORMetaClass::operator new return null. 0 (or a negative
// count) makes them succeed again.
ExportedByZORObjectModel void ZORObjectModelTesting_FailMetaClassAllocations(int count);

// Test hook: the number of ZORMetaClass objects alive now.
ExportedByZORObjectModel long ZORObjectModelTesting_LiveMetaClasses();

// Test hook: the number of entries in the dictionary: those added by AddDictionary, the
// interfaces known by identifier or name, and the factories (not the meta-classes that
// fct_RetrieveMetaObject keeps by name, which live as long as the process).
ExportedByZORObjectModel long ZORObjectModelTesting_DictionaryEntries();
