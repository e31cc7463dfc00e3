/*
 * Checks the basic object of the model through its public calls: reference counting, copying,
 * allocation failure, the inert dispatch slots, the type test by name and refused interface
 * queries. The fixture notes the number of live objects before a test and compares it afterwards,
 * so a missing or surplus Release fails the test even when its own expectations hold. Objects are
 * made with plain new, and a test must release each one until its count reaches zero.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ZORObjectModelTesting.h"
#include "ZORTestComponents.h"
#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORMetaClass.h"

namespace {

class ZORBaseUnknownTest : public ::testing::Test {
 protected:
  void SetUp() override { _Baseline = ZORObjectModelTesting_LiveObjects(); }
  void TearDown() override {
    // Disarms allocation failures that a test stopped halfway may have left, which would otherwise
    // hit the next test.
    ZORObjectModelTesting_FailAllocations(0);
    EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), _Baseline) << "objects leaked or freed twice";
  }
  long Live() const { return ZORObjectModelTesting_LiveObjects() - _Baseline; }
  long _Baseline = 0;
};

TEST_F(ZORBaseUnknownTest, NewObjectHoldsItsCreatorsReferenceAndTheLastReleaseDestroysIt) {
  ZORTestWidgetImpl* object = new ZORTestWidgetImpl;
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(Live(), 1);
  // Both calls return the count after the change: the object starts at 1, so the results run 2, 1,
  // 0.
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(Live(), 0);
}

TEST_F(ZORBaseUnknownTest, CopyIsANewObjectAndAssignmentKeepsEachObjectsCount) {
  ZORTestWidgetImpl* original = new ZORTestWidgetImpl;
  // With the original at 2, a copy that wrongly took over the count would show 2 instead of 1.
  original->AddRef();  // count 2
  ZORTestWidgetImpl* copy = new ZORTestWidgetImpl(*original);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Live(), 2);
  EXPECT_EQ(CurrentRefCount(copy), 1u);
  EXPECT_EQ(copy->GetImpl(), copy);
  EXPECT_EQ(copy->IsEqual(original), 0);

  *copy = *original;
  EXPECT_EQ(CurrentRefCount(copy), 1u);
  EXPECT_EQ(CurrentRefCount(original), 2u);

  EXPECT_EQ(copy->Release(), 0u);
  original->Release();
  EXPECT_EQ(original->Release(), 0u);
}

TEST_F(ZORBaseUnknownTest, FailedAllocationGivesNullAndConstructsNothing) {
  // The next two allocations return null instead of throwing, so the new expressions give null and
  // skip the constructors.
  ZORObjectModelTesting_FailAllocations(2);
  EXPECT_EQ(new ZORTestWidgetImpl, nullptr);
  EXPECT_EQ(new ZORBaseUnknown, nullptr);
  EXPECT_EQ(Live(), 0);
  ZORBaseUnknown* object = new ZORBaseUnknown;  // the failures are used up
  ASSERT_NE(object, nullptr);
  object->Release();
}

TEST_F(ZORBaseUnknownTest, DispatchSlotsOfferNoTypeInformation) {
  ZORBaseUnknown* object = new ZORBaseUnknown;
  // Starts at a value other than zero, so that the zero below proves the call wrote it.
  UINT count = 99;
  EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(object->GetTypeInfoCount(nullptr), E_POINTER);
  // A non-null marker that is not used as type information; it only shows that the failing call
  // clears the pointer.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(object);
  EXPECT_EQ(object->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);
  DISPID id = 0;
  EXPECT_EQ(object->GetIDsOfNames(IID_IUnknown, nullptr, 0, 0, &id), E_NOTIMPL);
  EXPECT_EQ(object->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(object->ChangeComponentState(ZORComponentState_Created, ZORComponentState_Active),
            S_OK);
  object->Release();
}

TEST_F(ZORBaseUnknownTest, TypeQueriesFollowTheMetaClassChain) {
  ZORBaseUnknown* plain = new ZORBaseUnknown;
  ZORTestWidgetImpl* widget = new ZORTestWidgetImpl;
  ZORTestGadgetImpl* gadget = new ZORTestGadgetImpl;
  EXPECT_STREQ(plain->IsA(), "ZORBaseUnknown");
  EXPECT_STREQ(widget->IsA(), "ZORTestWidgetImpl");
  EXPECT_STREQ(gadget->IsA(), "ZORTestGadgetImpl");

  struct Case {
    const ZORBaseUnknown* object;
    const char* name;
    int expected;
  };
  // The gadget's chain is gadget, widget, base, and the test only climbs it. "ZORTestWidget" is a
  // mere prefix of a name on that chain and must not match.
  const Case cases[] = {
      {plain, "ZORBaseUnknown", 1},     {plain, "ZORTestWidgetImpl", 0},
      {widget, "ZORTestWidgetImpl", 1}, {widget, "ZORBaseUnknown", 1},
      {widget, "ZORTestGadgetImpl", 0}, {gadget, "ZORTestGadgetImpl", 1},
      {gadget, "ZORTestWidgetImpl", 1}, {gadget, "ZORBaseUnknown", 1},
      {gadget, "ZORTestWidget", 0},     {gadget, nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.object->IsAKindOf(c.name), c.expected)
        << c.object->IsA() << " kind of " << (c.name != nullptr ? c.name : "(null)");
  }
  plain->Release();
  widget->Release();
  gadget->Release();
}

TEST_F(ZORBaseUnknownTest, QueryWithoutAFactoryFailsAndLeavesTheOutPointerNull) {
  ZORTestWidgetImpl* widget = new ZORTestWidgetImpl;
  const GUID unknown = {0x0BADF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Starts non-null, so the null found later proves that the failed query cleared it.
  void* out = widget;
  EXPECT_EQ(widget->QueryInterface(unknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The gauge's factory is registered for the derived gadget only.
  out = widget;
  EXPECT_EQ(widget->QueryInterface(IID_ZORITestGauge, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(widget->QueryInterface(IID_ZORITestWidget, nullptr), E_POINTER);
  // None of the three failed queries may leave a reference behind.
  EXPECT_EQ(CurrentRefCount(widget), 1u);
  widget->Release();
}

}  // namespace
