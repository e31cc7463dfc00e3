// What one load of the module enters in the object model goes with its unload. The module is
// the shipped one's code linked with the test-only builds of the platform's libraries, whose
// hooks count what the runtime holds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ZORObjectModelTesting.h"
#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORMetaClass.h"

namespace {

typedef ZORMetaClass* (*MetaObjectFunction)();

// What one load of the module enters in the object model goes with it: loaded again, it is
// found with the new load's interface meta-class, and nothing piles up from load to load.
TEST(ModuleRegistration, EachLoadEntersItsOwnInterfaceMetaClassAndTakesItAwayAgain) {
  const GUID iid = {0xA3FCAD77, 0xD309, 0x475F, {0x94, 0xC7, 0x0F, 0xFB, 0xA8, 0x4A, 0xB8, 0x5D}};
  const long entriesBefore = ZORObjectModelTesting_DictionaryEntries();
  long metaClassesAfterFirst = 0;
  for (int load = 1; load <= 3; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    void* module = dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto metaObject = reinterpret_cast<MetaObjectFunction>(
        dlsym(module, "_ZN20ZORIOmniNotification10MetaObjectEv"));
    ASSERT_NE(metaObject, nullptr) << dlerror();
    ZORMetaClass* mine = metaObject();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ZORDictionaryFindInterface(iid), mine);
    EXPECT_EQ(ZORDictionaryFindInterfaceByName("ZORIOmniNotification"), mine);

    ASSERT_EQ(dlclose(module), 0);
    EXPECT_EQ(ZORDictionaryFindInterface(iid), nullptr);
    EXPECT_EQ(ZORDictionaryFindInterfaceByName("ZORIOmniNotification"), nullptr);
    EXPECT_EQ(ZORObjectModelTesting_DictionaryEntries(), entriesBefore);
    // The runtime keeps the implementation's meta-class by name for good, so the count is taken
    // after the first load; the module's own meta-classes go with each.
    if (load == 1) {
      metaClassesAfterFirst = ZORObjectModelTesting_LiveMetaClasses();
    } else {
      EXPECT_EQ(ZORObjectModelTesting_LiveMetaClasses(), metaClassesAfterFirst);
    }
  }
}

}  // namespace
