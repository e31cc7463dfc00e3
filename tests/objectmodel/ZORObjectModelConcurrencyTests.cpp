// Components load, and objects are used, on several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ZORObjectModelTesting.h"
#include "ZORTestComponents.h"
#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORMetaClass.h"

namespace {

constexpr int kThreads = 8;

ZORBaseUnknown* UnusedFactory(ZORBaseUnknown*, ZORBaseUnknown*) {
  return nullptr;
}

// Eight threads each add 100 implementations and interfaces while looking up their own entries and
// the ones made at load. Identifiers and names differ per thread and round, so a failed lookup
// means that an update by another thread disturbed it.
TEST(ZORObjectModelConcurrencyTest, RegistrationsAndLookupsFromManyThreads) {
  constexpr int kRounds = 100;
  // Both vectors get their full size before the threads start, and a thread writes only the slot
  // with its own number. That needs no lock, and the joins make the results visible here.
  std::vector<ZORMetaClass*> shared(kThreads, nullptr);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &shared, &failures] {
      ZORMetaClass* base = ZORBaseUnknown::MetaObject();
      // All threads ask for this one name, often at once, and must receive the same pointer; the
      // comparison after the joins checks that.
      shared[t] = fct_RetrieveMetaObject("ZORTestConcurrentShared", ZORTypeOfClass_Implementation,
                                         base, "ZORnull", "T", 8);
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = std::to_string(t) + "_" + std::to_string(i);
        const std::string implName = "ZORTestConcurrentImpl" + tag;
        const std::string ifaceName = "ZORITestConcurrent" + tag;
        // Thread and round make the identifier unique: thread 3 in round 5 gets 0xC0C00003 in the
        // first field and 5 in the second.
        const GUID id = {0xC0C00000u + static_cast<uint32_t>(t),
                         static_cast<uint16_t>(i),
                         0x7777,
                         {1, 2, 3, 4, 5, 6, 7, 8}};
        ZORMetaClass* impl = fct_RetrieveMetaObject(implName.c_str(), ZORTypeOfClass_Implementation,
                                                    shared[t], "ZORnull", "T", 8);
        // Never deleted, because the AddDictionary entry below keeps pointing to it after the
        // round.
        ZORMetaClass* iface =
            new ZORMetaClass(&id, ifaceName.c_str(), base, nullptr, ZORTypeOfClass_Interface);
        AddDictionary(&id, &CLSID_ZORMetaClass, ifaceName.c_str(), "MetaObject", nullptr, iface,
                      nullptr, nullptr, 1, 0, 2, nullptr);
        // Lives until the end of this round, so the factory lookup has to happen before the
        // closing brace.
        ZORFillDictionary registration(impl, iface, &UnusedFactory, nullptr, 1);

        // Asking again with other values must give the meta-class made above. The last lookup
        // climbs from gadget to widget, so it reads load-time entries while other threads add
        // theirs.
        bool ok = fct_RetrieveMetaObject(implName.c_str(), ZORTypeOfClass_None, nullptr, nullptr,
                                         nullptr, 0) == impl &&
                  ZORDictionaryFindInterface(id) == iface &&
                  ZORDictionaryFindInterfaceByName(ifaceName.c_str()) == iface &&
                  ZORDictionaryFindFactory(impl, id) == &UnusedFactory &&
                  ZORDictionaryFindFactory(ZORTestGadgetImpl::MetaObject(), IID_ZORITestWidget) ==
                      &CreateTIEZORITestWidgetZORTestWidgetImpl;
        if (!ok) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(shared[t], shared[0]) << "thread " << t << " got a second meta-class";
  }
}

TEST(ZORObjectModelConcurrencyTest, SharedObjectQueriedAndReleasedFromManyThreads) {
  constexpr int kRounds = 500;
  const long baseline = ZORObjectModelTesting_LiveObjects();
  // A gadget rather than a widget, since it can supply both interfaces used below.
  ZORTestGadgetImpl* impl = new ZORTestGadgetImpl;
  ZORITestWidget* sharedAdapter = nullptr;
  {
    void* out = nullptr;
    ASSERT_EQ(impl->QueryInterface(IID_ZORITestWidget, &out), S_OK);
    // QueryInterface hands out an IUnknown pointer as void*, so the cast must pass through
    // IUnknown before going down to the interface class.
    sharedAdapter = static_cast<ZORITestWidget*>(static_cast<IUnknown*>(out));
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads borrow both pointers. The references held by the main thread keep the objects
    // alive until after the joins.
    threads.emplace_back([t, impl, sharedAdapter, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        void* out = nullptr;
        // A new adapter of our own, and new references on the shared one.
        if (impl->QueryInterface(IID_ZORITestWidget, &out) != S_OK) {
          ++failures[t];
          continue;
        }
        auto* own = static_cast<ZORITestWidget*>(static_cast<IUnknown*>(out));
        void* again = nullptr;
        if (sharedAdapter->QueryInterface(IID_ZORITestWidget, &again) != S_OK ||
            again != static_cast<void*>(static_cast<IUnknown*>(sharedAdapter))) {
          ++failures[t];
        }
        // The shared adapter does not present this interface, so the implementation makes a new
        // gauge adapter, which the caller must release.
        ZORBaseUnknown* gauge = sharedAdapter->QueryInterface("ZORITestGauge");
        if (gauge == nullptr || own->Ping(i) != i + 1) ++failures[t];
        if (gauge != nullptr) gauge->Release();
        // On success this pointer is the shared adapter itself, so the reference is given back
        // there.
        if (again != nullptr) sharedAdapter->Release();
        own->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  // Only the gadget and the shared adapter may remain; the up to 4000 widget adapters and as many
  // gauges must be gone.
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), baseline + 2);
  EXPECT_EQ(CurrentRefCount(impl), 2u);  // its creator's and the shared adapter's
  EXPECT_EQ(CurrentRefCount(sharedAdapter), 1u);
  // Takes the gadget from 2 to 1. The adapter's last Release then drops the final reference, and
  // both objects disappear.
  impl->Release();
  EXPECT_EQ(sharedAdapter->Release(), 0u);
  EXPECT_EQ(ZORObjectModelTesting_LiveObjects(), baseline);
}

}  // namespace
