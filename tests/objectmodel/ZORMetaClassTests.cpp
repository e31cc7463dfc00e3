/*
 * Checks the meta-class, the record that gives a class its identifier, name, kind, base and
 * implementation, and the function that hands out one shared record per class name. Records made
 * directly belong to the test, on the stack or deleted by hand, while those from
 * fct_RetrieveMetaObject are shared and not deleted here. Base pointers link the records into a
 * chain that ends at null, and the type test walks that chain.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORMetaClass.h"

namespace {

// The identifier a meta-class reports when it was made with a null one.
const GUID kNullGuid{};

TEST(ZORMetaClassTest, KeepsWhatItWasMadeWith) {
  const GUID id = {0x11112222, 0x3333, 0x4444, {5, 6, 7, 8, 9, 10, 11, 12}};
  ZORMetaClass* base = ZORBaseUnknown::MetaObject();
  ZORMetaClass impl(nullptr, "ZORTestImplementation", base, nullptr, ZORTypeOfClass_Implementation);
  // Fourteen characters and a terminator, the same size as the text copied over it below, which
  // therefore just fits.
  char name[] = "ZORTestAdapter";
  ZORMetaClass* meta = new ZORMetaClass(&id, name, base, &impl, ZORTypeOfClass_Adapter);
  ASSERT_NE(meta, nullptr);
  std::strcpy(name, "overwritten!!!");  // the meta-class holds its own copy
  EXPECT_TRUE(meta->GetClassId() == id);
  EXPECT_STREQ(meta->GetClassName(), "ZORTestAdapter");
  EXPECT_EQ(meta->GetBaseMetaClass(), base);
  EXPECT_EQ(meta->GetImplMetaClass(), &impl);
  EXPECT_EQ(meta->GetTypeOfClass(), ZORTypeOfClass_Adapter);
  // No framework name exists until SetFWname is called.
  EXPECT_EQ(meta->GetFWname(), nullptr);
  // The meta-class does not own its implementation's meta-class: impl is a local object and is
  // still read after this delete.
  delete meta;

  EXPECT_TRUE(impl.GetClassId() == kNullGuid);
  EXPECT_EQ(impl.GetImplMetaClass(), nullptr);
}

TEST(ZORMetaClassTest, FrameworkNameIsCopiedAndCanBeChanged) {
  ZORMetaClass meta(nullptr, "ZORTestFramed", nullptr, nullptr, ZORTypeOfClass_Implementation);
  std::string framework = "ZORFirstFramework";
  meta.SetFWname(framework.c_str());
  // Changes the caller's string, which would show through if the meta-class had kept only the
  // pointer.
  framework = "changed";
  EXPECT_STREQ(meta.GetFWname(), "ZORFirstFramework");
  meta.SetFWname("ZORSecondFramework");
  EXPECT_STREQ(meta.GetFWname(), "ZORSecondFramework");
}

TEST(ZORMetaClassTest, IsAKindOfWalksTheBaseChainByName) {
  ZORMetaClass root(nullptr, "ZORTestRoot", nullptr, nullptr, ZORTypeOfClass_Implementation);
  ZORMetaClass middle(nullptr, "ZORTestMiddle", &root, nullptr, ZORTypeOfClass_Implementation);
  ZORMetaClass leaf(nullptr, "ZORTestLeaf", &middle, nullptr, ZORTypeOfClass_Implementation);
  struct Case {
    const ZORMetaClass* meta;
    const char* name;
    int expected;
  };
  // Names must match in full, so "ZORTestRoo" fails against "ZORTestRoot". The walk goes towards
  // the base only: middle is not a kind of leaf. A null name gives 0.
  const Case cases[] = {
      {&leaf, "ZORTestLeaf", 1},
      {&leaf, "ZORTestMiddle", 1},
      {&leaf, "ZORTestRoot", 1},
      {&middle, "ZORTestLeaf", 0},
      {&root, "ZORTestMiddle", 0},
      {&leaf, "ZORTestRoo", 0},
      {&leaf, "", 0},
      {&leaf, nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.meta->IsAKindOf(c.name), c.expected)
        << c.meta->GetClassName() << " kind of " << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST(ZORMetaClassTest, BaseUnknownHasOneRootMetaClass) {
  ZORMetaClass* meta = ZORBaseUnknown::MetaObject();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(ZORBaseUnknown::MetaObject(), meta);
  EXPECT_STREQ(meta->GetClassName(), "ZORBaseUnknown");
  EXPECT_EQ(meta->GetTypeOfClass(), ZORTypeOfClass_Implementation);
  // The null base is what ends each walk up a chain that starts from this root.
  EXPECT_EQ(meta->GetBaseMetaClass(), nullptr);
}

TEST(ZORMetaClassTest, RetrieveMakesOneMetaClassPerNameWithTheFirstValues) {
  ZORMetaClass* base = ZORBaseUnknown::MetaObject();
  ZORMetaClass* first = fct_RetrieveMetaObject("ZORTestRetrieved", ZORTypeOfClass_Implementation,
                                               base, "ZORnull", "ZORTestFramework", 48);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetClassName(), "ZORTestRetrieved");
  EXPECT_EQ(first->GetTypeOfClass(), ZORTypeOfClass_Implementation);
  EXPECT_EQ(first->GetBaseMetaClass(), base);
  // Passing "ZORnull" as the fourth argument leaves the implementation meta-class null.
  EXPECT_EQ(first->GetImplMetaClass(), nullptr);
  EXPECT_TRUE(first->GetClassId() == kNullGuid);
  EXPECT_STREQ(first->GetFWname(), "ZORTestFramework");

  // The same text at another address, so the lookup has to compare characters, not pointers.
  std::string sameName = "ZORTestRetrieved";
  // The kind, base and framework differ from the first call on purpose; an existing meta-class
  // must be returned with its first values untouched.
  ZORMetaClass* again = fct_RetrieveMetaObject(sameName.c_str(), ZORTypeOfClass_Extension, nullptr,
                                               nullptr, "ZOROtherFramework", 8);
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->GetTypeOfClass(), ZORTypeOfClass_Implementation);
  EXPECT_EQ(first->GetBaseMetaClass(), base);
  EXPECT_STREQ(first->GetFWname(), "ZORTestFramework");

  // Even a null name yields a meta-class, so callers get no null back for it.
  EXPECT_NE(fct_RetrieveMetaObject(nullptr, ZORTypeOfClass_None, nullptr, nullptr, nullptr, 0),
            nullptr);
}

}  // namespace
