// QueryInterface on implementation objects and on the adapters that registered factories make.
#include <gtest/gtest.h>

#include "ZORObjectModelTesting.h"
#include "ZORTestComponents.h"
#include "objectmodel/ZORBaseUnknown.h"

namespace {

class ZORQueryInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { _Baseline = ZORObjectModelTesting_LiveObjects(); }
  void TearDown() override {
    ZORObjectModelTesting_FailAllocations(0);
    EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), _Baseline) << "objects leaked or freed twice";
  }
  long Live() const { return ZORObjectModelTesting_LiveObjects() - _Baseline; }

  template <typename T>
  static T* Query(IUnknown* object, REFIID iid) {
    void* out = nullptr;
    HRESULT hr = object->QueryInterface(iid, &out);
    EXPECT_EQ(SUCCEEDED(hr), out != nullptr);
    return static_cast<T*>(static_cast<ZORBaseUnknown*>(static_cast<IUnknown*>(out)));
  }

  long _Baseline = 0;
};

// The access point's road: make the implementation, ask it for the interface, give up the
// construction reference, and live on the adapter's.
TEST_F(ZORQueryInterfaceTest, FactoryAdapterIsCountedAndKeepsTheImplementationAlive) {
  ZORTestWidgetImpl* impl = new ZORTestWidgetImpl;
  void* out = nullptr;
  ASSERT_EQ(impl->QueryInterface(IID_ZORITestWidget, &out), S_OK);
  auto* widget = static_cast<ZORITestWidget*>(static_cast<IUnknown*>(out));
  ASSERT_NE(widget, nullptr);
  EXPECT_NE(static_cast<void*>(widget), static_cast<void*>(impl));
  EXPECT_EQ(CurrentRefCount(widget), 1u);
  EXPECT_EQ(CurrentRefCount(impl), 2u);

  EXPECT_EQ(impl->Release(), 1u);
  EXPECT_EQ(Live(), 2);
  EXPECT_EQ(widget->Ping(41), 42);
  EXPECT_EQ(widget->GetImpl(), impl);

  EXPECT_EQ(widget->Release(), 0u);
  EXPECT_EQ(Live(), 0);
}

TEST_F(ZORQueryInterfaceTest, FactoryOnABaseMetaClassServesADerivedClass) {
  ZORTestGadgetImpl* gadget = new ZORTestGadgetImpl;
  ZORITestWidget* widget = Query<ZORITestWidget>(gadget, IID_ZORITestWidget);
  ASSERT_NE(widget, nullptr);
  EXPECT_STREQ(widget->IsA(), "ZORITestWidget");
  EXPECT_EQ(widget->GetImpl(), gadget);
  EXPECT_EQ(widget->Ping(1), 2);
  ZORITestGauge* gauge = Query<ZORITestGauge>(gadget, IID_ZORITestGauge);
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->Level(), 7);
  EXPECT_EQ(CurrentRefCount(gadget), 3u);
  gauge->Release();
  widget->Release();
  EXPECT_EQ(gadget->Release(), 0u);
}

TEST_F(ZORQueryInterfaceTest, IdentityRules) {
  ZORTestGadgetImpl* impl = new ZORTestGadgetImpl;

  // IUnknown on an implementation object gives the object itself.
  ZORBaseUnknown* self = Query<ZORBaseUnknown>(impl, IID_IUnknown);
  EXPECT_EQ(self, impl);
  EXPECT_EQ(CurrentRefCount(impl), 2u);
  self->Release();

  // Each query on the implementation makes a new adapter ...
  ZORITestWidget* first = Query<ZORITestWidget>(impl, IID_ZORITestWidget);
  ZORITestWidget* second = Query<ZORITestWidget>(impl, IID_ZORITestWidget);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->IsEqual(second), 1);
  EXPECT_EQ(first->IsEqual(impl), 1);

  // ... while an adapter asked for what it presents, or for IUnknown, answers with itself.
  EXPECT_EQ(Query<ZORITestWidget>(first, IID_ZORITestWidget), first);
  EXPECT_EQ(Query<ZORBaseUnknown>(first, IID_IUnknown), first);
  EXPECT_EQ(CurrentRefCount(first), 3u);

  // Another interface goes to the implementation, which makes that interface's adapter.
  ZORITestGauge* gauge = Query<ZORITestGauge>(first, IID_ZORITestGauge);
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->GetImpl(), impl);
  EXPECT_EQ(Query<ZORITestGauge>(gauge, IID_ZORITestGauge), gauge);

  const GUID unknown = {0x0BADF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(Query<ZORBaseUnknown>(first, unknown), nullptr);
  EXPECT_EQ(first->QueryInterface(unknown, nullptr), E_POINTER);

  EXPECT_EQ(Live(), 4);
  gauge->Release();
  gauge->Release();
  first->Release();
  first->Release();
  first->Release();
  second->Release();
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(CurrentRefCount(impl), 1u);
  impl->Release();
}

TEST_F(ZORQueryInterfaceTest, QueryByInterfaceName) {
  ZORTestGadgetImpl* impl = new ZORTestGadgetImpl;
  // The widget is known through ZORFillDictionary, the gauge through its AddDictionary entry.
  ZORBaseUnknown* widget = impl->QueryInterface("ZORITestWidget");
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(static_cast<ZORITestWidget*>(widget)->Ping(2), 3);
  ZORBaseUnknown* gauge = widget->QueryInterface("ZORITestGauge");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(static_cast<ZORITestGauge*>(gauge)->Level(), 7);
  EXPECT_EQ(impl->QueryInterface("ZORINoSuchInterface"), nullptr);
  EXPECT_EQ(impl->QueryInterface(static_cast<const char*>(nullptr)), nullptr);
  gauge->Release();
  widget->Release();
  EXPECT_EQ(impl->Release(), 0u);
}

TEST_F(ZORQueryInterfaceTest, AdapterCanBeRepointedAndCountsBothImplementations) {
  ZORTestWidgetImpl* a = new ZORTestWidgetImpl;
  ZORTestWidgetImpl* b = new ZORTestWidgetImpl;
  ZORITestWidget* widget = Query<ZORITestWidget>(a, IID_ZORITestWidget);
  ASSERT_NE(widget, nullptr);
  a->Release();  // a lives on the adapter's reference only
  EXPECT_EQ(widget->IsNull(), 0);
  EXPECT_EQ(widget->IsEqual(b), 0);

  ASSERT_EQ(widget->SetImpl(b), S_OK);
  EXPECT_EQ(Live(), 2);  // a went with the adapter's reference
  EXPECT_EQ(widget->GetImpl(), b);
  EXPECT_EQ(widget->IsEqual(b), 1);
  EXPECT_EQ(CurrentRefCount(b), 2u);

  ASSERT_EQ(widget->SetImpl(b), S_OK);  // the same one again changes nothing
  EXPECT_EQ(CurrentRefCount(b), 2u);

  ASSERT_EQ(widget->SetImpl(nullptr), S_OK);
  EXPECT_EQ(widget->IsNull(), 1);
  EXPECT_EQ(widget->GetImpl(), nullptr);
  EXPECT_EQ(CurrentRefCount(b), 1u);

  // An ordinary object serves no implementation and cannot be re-pointed.
  EXPECT_EQ(b->SetImpl(widget), E_FAIL);
  EXPECT_EQ(b->IsNull(), 0);
  EXPECT_EQ(b->GetImpl(), b);

  widget->Release();
  b->Release();
}

TEST_F(ZORQueryInterfaceTest, FailedAdapterAllocationFailsTheQueryAndLeaksNothing) {
  ZORTestWidgetImpl* impl = new ZORTestWidgetImpl;
  ZORObjectModelTesting_FailAllocations(1);
  void* out = impl;
  HRESULT hr = impl->QueryInterface(IID_ZORITestWidget, &out);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CurrentRefCount(impl), 1u);
  EXPECT_EQ(Live(), 1);
  // The next query succeeds.
  ZORITestWidget* widget = Query<ZORITestWidget>(impl, IID_ZORITestWidget);
  ASSERT_NE(widget, nullptr);
  widget->Release();
  impl->Release();
}

}  // namespace
