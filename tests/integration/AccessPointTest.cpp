// The notifier as components reach it: through the object model and the access point, with
// fakes behind the notification and HTTP libraries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FakeHttpClient.h"
#include "FakeNotifApi.h"
#include "TIEZORIOmniNotificationZOROmniNotificationImpl.h"
#include "TestEnvironment.h"
#include "ZORIOmniNotification.h"
#include "ZORObjectModelTesting.h"
#include "ZOROmniNotificationImpl.h"
#include "ZOROmniNotificationServices.h"
#include "objectmodel/ZORDictionary.h"

namespace {

std::atomic<int> Received{0};
// Serves the tests that look only at return codes; where deliveries are counted, CountsA and
// CountsB are registered instead.
void CountingCallback(const char*, const char*) {
  ++Received;
}

// Each test starts and ends with no process-wide notifier. A test releases every reference it was
// given, because TearDown drops only the access point's own and then expects the live-object count
// to be back at the baseline.
class AccessPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A services object going away releases whatever notifier an earlier test left behind.
    { ZOROmniNotificationServices reset; }
    // The fakes are reset after the release above, so whatever a leftover notifier does to them on
    // its way out cannot show up in the test.
    fake_notifapi::Reset();
    fake_notifapi::UseConnectionStateAsDefault();
    zorfake::HttpFakeReset();
    _Env.Set("LumoraUrl", "http://127.0.0.1:9/base");
    _Env.Unset("Cloud");
    _Env.Set("ZOR_USER_ID", "tester");
    // Taken last, once the leftover notifier has gone; counted earlier, that notifier would make
    // the comparison in TearDown come out wrong.
    _Baseline = ZORObjectModelTesting_LiveObjects();
  }
  void TearDown() override {
    { ZOROmniNotificationServices reset; }
    EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), _Baseline) << "objects leaked or freed twice";
  }

  // The caller owns the reference it gets back and must release it. The check on the result is
  // non-fatal because a fatal gtest assertion needs a function returning void, so callers test the
  // pointer for null themselves.
  static ZORIOmniNotification* QueryNotification(ZORBaseUnknown* object) {
    ZORIOmniNotification* adapter = nullptr;
    HRESULT hr =
        object->QueryInterface(IID_ZORIOmniNotification, reinterpret_cast<void**>(&adapter));
    EXPECT_GE(hr, 0);
    return adapter;
  }

  long _Baseline = 0;
  zor_test::ScopedEnvironment _Env;
};

TEST_F(AccessPointTest, QueryInterfaceGivesAnAdapterThatKeepsTheNotifierAlive) {
  auto* notifier = new ZOROmniNotificationImpl();
  ASSERT_NE(notifier, nullptr);
  ZORIOmniNotification* adapter = QueryNotification(notifier);
  ASSERT_NE(adapter, nullptr);
  // Both are cast to the common base so that the addresses can be compared: the adapter is an
  // object of its own, not another view of the implementation.
  EXPECT_NE(static_cast<ZORBaseUnknown*>(adapter), static_cast<ZORBaseUnknown*>(notifier));
  EXPECT_EQ(adapter->GetMetaObject(), TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject());
  EXPECT_EQ(adapter->GetImpl(), notifier);

  notifier->Release();  // the adapter's reference is all that is left
  // The two objects are the implementation and its adapter. Had the adapter taken no reference,
  // the Release above would have destroyed the implementation and left one.
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), _Baseline + 2);
  EXPECT_EQ(adapter->RegisterCallback("alive", &CountingCallback), 0);
  EXPECT_EQ(adapter->UnregisterCallback("alive"), 0);

  // Asked again for the interface it presents, the adapter answers with itself.
  ZORIOmniNotification* again = QueryNotification(adapter);
  EXPECT_EQ(again, adapter);
  // The second query added a reference although it returned the same pointer, so the adapter needs
  // two Releases. The last one also frees the implementation, which brings the count back to the
  // baseline.
  again->Release();
  adapter->Release();
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), _Baseline);
}

TEST_F(AccessPointTest, AdapterForwardsTheFourOperationsWithTheirResults) {
  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(notifier, nullptr);

  // The results form a small code: -1 for a refused call, 0 for a change made, 1 when there was
  // nothing to change, as with a repeated registration or a key already removed.
  EXPECT_EQ(notifier->RegisterCallback(nullptr, &CountingCallback), -1);
  EXPECT_EQ(notifier->RegisterCallback("k", nullptr), -1);
  EXPECT_EQ(notifier->RegisterCallback("k", &CountingCallback), 0);
  EXPECT_EQ(notifier->RegisterCallback("k", &CountingCallback), 1);
  EXPECT_EQ(notifier->UnregisterCallback(nullptr), -1);
  // Registrations of the same pair do not add up: after two of them, one removal returns 0 and the
  // next already returns 1.
  EXPECT_EQ(notifier->UnregisterCallback("k"), 0);
  EXPECT_EQ(notifier->UnregisterCallback("k"), 1);

  // The arguments below are valid; the connection query answering -1 is enough for the
  // registration to be refused.
  fake_notifapi::SetIsConnectedDefault(-1);
  EXPECT_EQ(notifier->RegisterCallback("never", &CountingCallback), -1);

  ZORListValZORString users;
  users.Append("alice");
  EXPECT_EQ(notifier->Subscribe(nullptr, users), E_FAIL);
  EXPECT_EQ(notifier->Subscribe("token", users), S_OK);
  EXPECT_EQ(notifier->Unsubscribe("token", users), S_OK);
  // With the fake scripted anew, the same Unsubscribe that has just succeeded must now report
  // failure.
  zorfake::HttpFakeReset(zorfake::HttpScript{0, -1, std::nullopt, 500});
  EXPECT_EQ(notifier->Unsubscribe("token", users), E_FAIL);
  EXPECT_EQ(users.Size(), 1);  // the caller's list is never changed
  // Checked after the failed request as well as the good ones, so the error path too must have
  // closed its client.
  EXPECT_EQ(zorfake::HttpFakeLiveClients(), 0);

  notifier->Release();
}

TEST_F(AccessPointTest, EveryCallerGetsTheSameNotifierWithAReferenceOfItsOwn) {
  ZORIOmniNotification* first = ZOROmniNotificationServices::GetOmniNotifierInstance();
  // Counting from here avoids assuming how many objects a notifier consists of; a second call may
  // add a reference but no object.
  long afterFirst = ZORObjectModelTesting_LiveObjects();
  ZORIOmniNotification* second = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), afterFirst) << "a second notifier was made";

  first->Release();
  second->Release();
  // Still held by the access point.
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), afterFirst);
  // Using the pointer after both Releases is valid only because the access point holds a reference
  // of its own until a services object is destroyed.
  EXPECT_EQ(first->RegisterCallback("held", &CountingCallback), 0);
  EXPECT_EQ(first->UnregisterCallback("held"), 0);
}

TEST_F(AccessPointTest, DestroyingAServicesObjectReleasesTheNotifierAndTheNextCallMakesANewOne) {
  ZORIOmniNotification* former = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(former, nullptr);
  auto* services = new ZOROmniNotificationServices();
  delete services;

  ZORIOmniNotification* next = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(next, nullptr);
  // The former notifier is still referenced, so its address cannot have been reused and different
  // pointers do mean different objects.
  EXPECT_NE(next, former);
  // The former one lives on for the client that still holds it.
  EXPECT_EQ(former->RegisterCallback("former", &CountingCallback), 0);
  EXPECT_EQ(former->UnregisterCallback("former"), 0);
  former->Release();
  next->Release();

  // A services object destroyed with no notifier set does nothing.
  { ZOROmniNotificationServices reset; }
  { ZOROmniNotificationServices nothingToRelease; }
}

std::atomic<int> ReceivedA{0};
std::atomic<int> ReceivedB{0};
void CountsA(const char*, const char*) {
  ++ReceivedA;
}
void CountsB(const char*, const char*) {
  ++ReceivedB;
}

// A holder keeps the access point's notifier while a services object goes, and the next call
// makes another: two live notifiers, but still one connection, and each notification reaches
// its callback once.
TEST_F(AccessPointTest, AHeldFormerNotifierAndTheNextOneShareOneConnection) {
  // The counters are globals and would carry over if the test ran again in the same process.
  ReceivedA = 0;
  ReceivedB = 0;
  ZORIOmniNotification* former = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(former, nullptr);
  { ZOROmniNotificationServices released; }
  ZORIOmniNotification* next = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next, former);

  ASSERT_EQ(former->RegisterCallback("a", &CountsA), 0);
  ASSERT_EQ(next->RegisterCallback("b", &CountsB), 0);
  EXPECT_EQ(fake_notifapi::ConnectedHandles(), 1);
  // The second argument is the key, which alone decides who is called: "a" reaches CountsA though
  // it was registered through the former notifier, and "b" reaches CountsB.
  EXPECT_EQ(fake_notifapi::Deliver("p", "a"), 1);
  EXPECT_EQ(fake_notifapi::Deliver("q", "b"), 1);
  EXPECT_EQ(ReceivedA.load(), 1);
  EXPECT_EQ(ReceivedB.load(), 1);

  // The holder lets the former notifier go with its callback still registered: it keeps
  // receiving over the connection, which the next notifier's removals close at the end.
  former->Release();
  EXPECT_EQ(fake_notifapi::Deliver("r", "a"), 1);
  EXPECT_EQ(ReceivedA.load(), 2);
  EXPECT_EQ(next->UnregisterCallback("b"), 0);
  // One callback, "a", is still registered, so the connection has to stay open.
  EXPECT_EQ(fake_notifapi::ConnectedHandles(), 1);
  // This key was registered through the former notifier, yet the next one can remove it:
  // registrations are shared by the notifiers, not kept in each.
  EXPECT_EQ(next->UnregisterCallback("a"), 0);
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0) << "a connection outlived every callback";
  next->Release();
}

TEST_F(AccessPointTest, AllocationFailureGivesNullAndStoresNothing) {
  // Makes one allocation fail and is then used up, which is why the later call succeeds without
  // clearing it.
  ZORObjectModelTesting_FailAllocations(1);
  EXPECT_EQ(ZOROmniNotificationServices::GetOmniNotifierInstance(), nullptr);
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), _Baseline);

  // The static stayed null, so the next call tries again.
  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(notifier, nullptr);
  notifier->Release();
  { ZOROmniNotificationServices reset; }

  // Cleared first, so that the implementation itself can be allocated; the failures armed below
  // are meant for its adapter.
  ZORObjectModelTesting_FailAllocations(0);
  auto* impl = new ZOROmniNotificationImpl();
  ZORObjectModelTesting_FailAllocations(1);
  EXPECT_EQ(CreateTIEZORIOmniNotificationZOROmniNotificationImpl(impl, nullptr), nullptr);
  // Armed again because the factory call above consumed the previous failure.
  ZORObjectModelTesting_FailAllocations(1);
  ZORIOmniNotification* adapter = nullptr;
  EXPECT_LT(impl->QueryInterface(IID_ZORIOmniNotification, reinterpret_cast<void**>(&adapter)), 0);
  EXPECT_EQ(adapter, nullptr);
  ZORObjectModelTesting_FailAllocations(0);
  // The failed attempts must not have kept a reference: this single Release has to destroy the
  // implementation, or TearDown finds one object too many.
  impl->Release();
}

// The adapter's meta-class is built with the first adapter; when even that allocation fails,
// no adapter is made and the query fails cleanly.
TEST_F(AccessPointTest, AdapterMetaClassAllocationFailureGivesNullAndLeaksNothing) {
  // As after a fresh load: nothing has built the adapter's meta-class yet.
  ZORReleaseAdapterMetaClassAtUnload();
  // The failure must outlast more than one attempt, since the access point and the factory below
  // each try to build the meta-class.
  ZORObjectModelTesting_FailMetaClassAllocations(1000);
  EXPECT_EQ(ZOROmniNotificationServices::GetOmniNotifierInstance(), nullptr);
  auto* impl = new ZOROmniNotificationImpl();
  EXPECT_EQ(CreateTIEZORIOmniNotificationZOROmniNotificationImpl(impl, nullptr), nullptr);
  ZORObjectModelTesting_FailMetaClassAllocations(0);
  impl->Release();
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), _Baseline);

  // A failed build is not remembered: once allocation works again, the next call builds the
  // meta-class and the adapter.
  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  ASSERT_NE(notifier, nullptr);
  EXPECT_EQ(notifier->GetMetaObject(),
            TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject());
  // Needed beside the comparison above, which would also hold if both sides were null.
  EXPECT_NE(notifier->GetMetaObject(), nullptr);
  notifier->Release();
}

TEST_F(AccessPointTest, TheFactoryGivesADistinctAdapterEachTime) {
  auto* impl = new ZOROmniNotificationImpl();
  ZORBaseUnknown* a = CreateTIEZORIOmniNotificationZOROmniNotificationImpl(impl, nullptr);
  ZORBaseUnknown* b = CreateTIEZORIOmniNotificationZOROmniNotificationImpl(impl, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetImpl(), impl);
  EXPECT_EQ(b->GetImpl(), impl);
  // From here the adapters alone keep the implementation alive, each with its own reference, so it
  // must survive the first adapter and go with the second.
  impl->Release();
  a->Release();
  EXPECT_EQ(b->GetImpl(), impl) << "the second adapter still holds the implementation";
  b->Release();
}

TEST_F(AccessPointTest, MetaClassesAndTypeQueries) {
  auto* impl = new ZOROmniNotificationImpl();
  EXPECT_STREQ(impl->IsA(), "ZOROmniNotificationImpl");
  EXPECT_EQ(impl->GetMetaObject(), ZOROmniNotificationImpl::MetaObject());
  EXPECT_NE(impl->IsAKindOf("ZORBaseUnknown"), 0);
  EXPECT_EQ(impl->IsAKindOf("SomethingElse"), 0);
  // The name may be null, and building a std::string from a null pointer is undefined, so null is
  // turned into an empty string that fails the comparison.
  EXPECT_EQ(std::string(ZOROmniNotificationImpl::MetaObject()->GetFWname()
                            ? ZOROmniNotificationImpl::MetaObject()->GetFWname()
                            : ""),
            "ZOROmniNotification");

  ZORMetaClass* adapterMeta = TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject();
  // Asking twice must give the same object, because meta-classes are compared by address here and
  // in the dictionary lookup below.
  EXPECT_EQ(adapterMeta, TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject());
  EXPECT_EQ(adapterMeta->GetTypeOfClass(), ZORTypeOfClass_Adapter);
  EXPECT_EQ(adapterMeta->GetBaseMetaClass(), ZORIOmniNotification::MetaObject());
  EXPECT_EQ(adapterMeta->GetImplMetaClass(), ZOROmniNotificationImpl::MetaObject());
  EXPECT_TRUE(adapterMeta->GetClassId() == IID_ZORIOmniNotification);

  // Registered at load: the identifier and the factory.
  EXPECT_EQ(ZORDictionaryFindInterface(IID_ZORIOmniNotification),
            ZORIOmniNotification::MetaObject());
  // The factory is found by the pair of implementation meta-class and interface identifier, and
  // must be the very function the module exports.
  EXPECT_EQ(
      ZORDictionaryFindFactory(ZOROmniNotificationImpl::MetaObject(), IID_ZORIOmniNotification),
      &CreateTIEZORIOmniNotificationZOROmniNotificationImpl);
  impl->Release();
  EXPECT_EQ(HALVERN_KPA2_INTERNAL_ZOROmniNotification(), 1);
}

TEST_F(AccessPointTest, ConcurrentFirstCallsShareOneNotifier) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is moved meanwhile.
  std::vector<ZORIOmniNotification*> got(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds since all threads are joined before those locals go.
    threads.emplace_back([&, i] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      got[i] = ZOROmniNotificationServices::GetOmniNotifierInstance();
    });
  }
  // The threads spin until this is set, so that their first calls overlap as closely as possible
  // instead of following thread creation one by one.
  go = true;
  for (auto& t : threads) {
    t.join();
  }
  for (ZORIOmniNotification* p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }
  // Eight calls gave eight references to one object, so it is released eight times; the access
  // point's own goes in TearDown.
  for (ZORIOmniNotification* p : got) {
    p->Release();
  }
}

}  // namespace
