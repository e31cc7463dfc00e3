/*
 * Exercises the process-wide dictionary that maps interface identifiers and names to meta-classes,
 * and pairs of implementation class and interface to adapter factories. Entries come from
 * AddDictionary, whose entries these tests leave in place, or from ZORFillDictionary objects,
 * whose entries vanish when the object is destroyed. Factory lookup starts at the given class and
 * climbs its bases until one has a factory for the interface. Because the tests share one
 * dictionary, no two of them may enter the same identifier or name.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ZORTestComponents.h"
#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORMetaClass.h"

namespace {

// Every test enters its own identifiers and names: the dictionary lives as long as the process.
GUID TestGuid(uint32_t n) {
  // Only the first field varies: TestGuid(1) begins with 0xD1C70001, TestGuid(2) with 0xD1C70002.
  // A new test needs numbers that no other test uses.
  return GUID{0xD1C70000u + n, 0x5EED, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
}

// The caller decides the lifetime. A meta-class given to AddDictionary is never deleted here,
// since the dictionary still points to it; one entered by registration objects goes into an
// OwnedMeta.
ZORMetaClass* InterfaceMeta(const GUID& id, const char* name) {
  return new ZORMetaClass(&id, name, ZORBaseUnknown::MetaObject(), nullptr,
                          ZORTypeOfClass_Interface);
}

// For a meta-class known only through registration objects, which leave with them.
using OwnedMeta = std::unique_ptr<ZORMetaClass>;

// The factories serve only as addresses to compare; no test calls them.
ZORBaseUnknown* FactoryA(ZORBaseUnknown*, ZORBaseUnknown*) {
  return nullptr;
}
ZORBaseUnknown* FactoryB(ZORBaseUnknown*, ZORBaseUnknown*) {
  return nullptr;
}

// Relies on the registrations that ZORTestComponents.cpp makes during static initialization,
// before any test runs.
TEST(ZORDictionaryTest, LoadTimeRegistrationsAreFound) {
  EXPECT_EQ(ZORDictionaryFindInterface(IID_ZORITestWidget), ZORITestWidget::MetaObject());
  EXPECT_EQ(ZORDictionaryFindInterfaceByName("ZORITestWidget"), ZORITestWidget::MetaObject());
  EXPECT_EQ(ZORDictionaryFindInterface(IID_ZORITestGauge), ZORITestGauge::MetaObject());
  EXPECT_EQ(ZORDictionaryFindFactory(ZORTestWidgetImpl::MetaObject(), IID_ZORITestWidget),
            &CreateTIEZORITestWidgetZORTestWidgetImpl);
  EXPECT_EQ(ZORDictionaryFindFactory(ZORTestGadgetImpl::MetaObject(), IID_ZORITestGauge),
            &CreateTIEZORITestGaugeZORTestGadgetImpl);
}

TEST(ZORDictionaryTest, AddDictionaryMakesAnInterfaceKnownByIdentifierAndName) {
  // A null identifier is refused.
  EXPECT_EQ(AddDictionary(nullptr, &CLSID_ZORMetaClass, "ZORITestNothing", "MetaObject", nullptr,
                          nullptr, nullptr, nullptr, 1, 0, 2, nullptr),
            E_INVALIDARG);

  const GUID id = TestGuid(1);
  ZORMetaClass* meta = InterfaceMeta(id, "ZORITestAdded");
  // Constructing a meta-class does not enter it; only the call below makes it known.
  EXPECT_EQ(ZORDictionaryFindInterface(id), nullptr);
  EXPECT_EQ(AddDictionary(&id, &CLSID_ZORMetaClass, "ZORITestAdded", "MetaObject", nullptr, meta,
                          nullptr, nullptr, 1, 0, 2, nullptr),
            S_OK);
  EXPECT_EQ(ZORDictionaryFindInterface(id), meta);
  EXPECT_EQ(ZORDictionaryFindInterfaceByName("ZORITestAdded"), meta);

  // An entry for a class that is no interface is kept but makes no interface known.
  const GUID implId = TestGuid(2);
  // Not deleted, because its entry stays in the dictionary after the test.
  ZORMetaClass* impl = new ZORMetaClass(&implId, "ZORTestAddedImpl", ZORBaseUnknown::MetaObject(),
                                        nullptr, ZORTypeOfClass_Implementation);
  EXPECT_EQ(AddDictionary(&implId, &CLSID_ZORMetaClass, "ZORTestAddedImpl", nullptr, nullptr, impl,
                          nullptr, nullptr, 0, 0, 0, nullptr),
            S_OK);
  EXPECT_EQ(ZORDictionaryFindInterface(implId), nullptr);
  EXPECT_EQ(ZORDictionaryFindInterfaceByName("ZORTestAddedImpl"), nullptr);
}

TEST(ZORDictionaryTest, IdentifierRegistrationMakesAnInterfaceKnown) {
  const GUID id = TestGuid(3);
  OwnedMeta owned(InterfaceMeta(id, "ZORITestFilled"));
  ZORMetaClass* meta = owned.get();
  // Declared after the owner, so it is destroyed first and withdraws its entry while the
  // meta-class still exists.
  ZORFillDictionary registration(id, CLSID_ZORMetaClass, meta, nullptr);
  EXPECT_EQ(ZORDictionaryFindInterface(id), meta);
  EXPECT_EQ(ZORDictionaryFindInterfaceByName("ZORITestFilled"), meta);

  EXPECT_EQ(ZORDictionaryFindInterface(TestGuid(4)), nullptr);
  EXPECT_EQ(ZORDictionaryFindInterface(GUID{}), nullptr);
  EXPECT_EQ(ZORDictionaryFindInterfaceByName("ZORITestNeverEntered"), nullptr);
  EXPECT_EQ(ZORDictionaryFindInterfaceByName(nullptr), nullptr);
}

TEST(ZORDictionaryTest, NearestFactoryAlongTheBaseChainWins) {
  // Builds leaf, middle, root, ZORBaseUnknown as one chain, and a separate class that shares only
  // ZORBaseUnknown with it.
  ZORMetaClass* root = fct_RetrieveMetaObject("ZORTestChainRoot", ZORTypeOfClass_Implementation,
                                              ZORBaseUnknown::MetaObject(), "ZORnull", "T", 8);
  ZORMetaClass* middle = fct_RetrieveMetaObject("ZORTestChainMiddle", ZORTypeOfClass_Implementation,
                                                root, "ZORnull", "T", 8);
  ZORMetaClass* leaf = fct_RetrieveMetaObject("ZORTestChainLeaf", ZORTypeOfClass_Implementation,
                                              middle, "ZORnull", "T", 8);
  ZORMetaClass* unrelated =
      fct_RetrieveMetaObject("ZORTestChainUnrelated", ZORTypeOfClass_Implementation,
                             ZORBaseUnknown::MetaObject(), "ZORnull", "T", 8);
  const GUID id = TestGuid(5);
  OwnedMeta owned(InterfaceMeta(id, "ZORITestChained"));
  ZORMetaClass* iface = owned.get();
  ZORFillDictionary onRoot(root, iface, &FactoryA, nullptr, 1);
  ZORFillDictionary onMiddle(middle, iface, &FactoryB, nullptr, 1);

  // The leaf has no factory of its own, so the search climbs to middle and stops at FactoryB
  // before it reaches FactoryA on root.
  EXPECT_EQ(ZORDictionaryFindFactory(leaf, id), &FactoryB);
  EXPECT_EQ(ZORDictionaryFindFactory(middle, id), &FactoryB);
  EXPECT_EQ(ZORDictionaryFindFactory(root, id), &FactoryA);
  // This chain holds only the class itself and ZORBaseUnknown, and neither has a factory for the
  // interface.
  EXPECT_EQ(ZORDictionaryFindFactory(unrelated, id), nullptr);
  EXPECT_EQ(ZORDictionaryFindFactory(leaf, TestGuid(6)), nullptr);
  EXPECT_EQ(ZORDictionaryFindFactory(nullptr, id), nullptr);
}

// A module's registration objects go at its unload; what they entered must go with them, so that
// nothing calls into the unloaded code and the module, loaded again, registers afresh.
TEST(ZORDictionaryTest, RegistrationsGoWithTheirRegistrationObject) {
  // The implementation's meta-class stays through both loads; only the interface's meta-class and
  // the registrations are replaced.
  ZORMetaClass* impl = fct_RetrieveMetaObject("ZORTestReloadedImpl", ZORTypeOfClass_Implementation,
                                              ZORBaseUnknown::MetaObject(), "ZORnull", "T", 8);
  const GUID id = TestGuid(7);
  {
    // Leaving the block destroys the identifier registration, then the factory registration, then
    // this meta-class, so no entry outlives what it points to.
    OwnedMeta firstLoad(InterfaceMeta(id, "ZORITestReloaded"));
    ZORFillDictionary factory(impl, firstLoad.get(), &FactoryA, nullptr, 1);
    ZORFillDictionary identifier(id, CLSID_ZORMetaClass, firstLoad.get(), nullptr);
    EXPECT_EQ(ZORDictionaryFindFactory(impl, id), &FactoryA);
    EXPECT_EQ(ZORDictionaryFindInterface(id), firstLoad.get());
  }
  EXPECT_EQ(ZORDictionaryFindFactory(impl, id), nullptr);
  EXPECT_EQ(ZORDictionaryFindInterface(id), nullptr);

  OwnedMeta secondLoad(InterfaceMeta(id, "ZORITestReloaded"));
  // Registers a different factory from the first load, so a leftover entry for FactoryA would show
  // in the lookup.
  ZORFillDictionary factory(impl, secondLoad.get(), &FactoryB, nullptr, 1);
  ZORFillDictionary identifier(id, CLSID_ZORMetaClass, secondLoad.get(), nullptr);
  EXPECT_EQ(ZORDictionaryFindFactory(impl, id), &FactoryB);
  EXPECT_EQ(ZORDictionaryFindInterface(id), secondLoad.get());
}

}  // namespace
