// A Windows host as hosts are built: it links the module through its import library, by the
// decorated names of the module's export list, and uses the interface against the Linux
// development server that the ctest fixture started.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DevServerClient.h"
#include "TestEnvironment.h"
#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationServices.h"

namespace {

using namespace std::chrono_literals;
using zor_windows_test::ClientsOf;
using zor_windows_test::Publish;
using zor_windows_test::ServerUrl;
using zor_windows_test::SubscribedUsers;
using zor_windows_test::WaitForClients;

// What the callbacks were given, in order.
struct Received {
  std::string payload;
  std::string key;
  bool operator==(const Received& other) const {
    return payload == other.payload && key == other.key;
  }
};
std::mutex ReceivedLock;
std::condition_variable ReceivedChanged;
std::vector<Received> ReceivedCalls;  // guarded by ReceivedLock

void Record(const char* payload, const char* key) {
  std::lock_guard<std::mutex> lock(ReceivedLock);
  ReceivedCalls.push_back({payload, key});
  ReceivedChanged.notify_all();
}

// Waits until the calls so far are `expected`.
bool WaitForCalls(const std::vector<Received>& expected) {
  std::unique_lock<std::mutex> lock(ReceivedLock);
  return ReceivedChanged.wait_for(lock, 10s, [&] { return ReceivedCalls == expected; });
}

class WindowsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = ServerUrl();
    ASSERT_FALSE(url_.empty()) << "no server URL in " << ZOR_SERVER_URL_FILE;
    environment_.Set("LumoraUrl", url_);
    environment_.Unset("Cloud");
    environment_.Set("ZOR_USER_ID", User());
    {
      std::lock_guard<std::mutex> lock(ReceivedLock);
      ReceivedCalls.clear();
    }
    notifier_ = ZOROmniNotificationServices::GetOmniNotifierInstance();
    ASSERT_NE(notifier_, nullptr);
  }

  void TearDown() override {
    if (notifier_ != nullptr) notifier_->Release();
    // Gives up the process-wide notifier: the next case begins with a new one.
    { ZOROmniNotificationServices services; }
  }

  // A user of each case's own, so that cases may run side by side against the one server.
  static std::string User() {
    return std::string("host-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::string url_;
  zor_test::ScopedEnvironment environment_;
  ZORIOmniNotification* notifier_ = nullptr;
};

// Bytes that a careless copy, a text conversion or a JSON round trip would change: multi-byte
// UTF-8 (two, three and four bytes), quotes, a backslash, control characters, a trailing space.
const std::string kAwkwardPayload =
    "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \"quoted\" back\\slash tab\t line\nreturn\r "
    "\x01\x1F\x7F end ";

TEST_F(WindowsHost, RegisterReceiveUnregisterClosesAndRegisterAgain) {
  ASSERT_EQ(notifier_->RegisterCallback("host.key", &Record), 0);
  ASSERT_TRUE(WaitForClients(url_, User(), 1));
  EXPECT_EQ(notifier_->RegisterCallback("host.key", &Record), 1) << "the key has one already";
  ASSERT_EQ(Publish(url_, User(), "host.key", kAwkwardPayload), 1);
  EXPECT_TRUE(WaitForCalls({{kAwkwardPayload, "host.key"}}));

  EXPECT_EQ(notifier_->UnregisterCallback("host.key"), 0);
  EXPECT_TRUE(WaitForClients(url_, User(), 0)) << "the connection outlived the last callback";
  EXPECT_EQ(Publish(url_, User(), "host.key", "nobody"), 0);
  EXPECT_EQ(notifier_->UnregisterCallback("host.key"), 1);

  ASSERT_EQ(notifier_->RegisterCallback("host.key", &Record), 0);
  ASSERT_TRUE(WaitForClients(url_, User(), 1));
  ASSERT_EQ(Publish(url_, User(), "host.key", "again"), 1);
  EXPECT_TRUE(WaitForCalls({{kAwkwardPayload, "host.key"}, {"again", "host.key"}}));
  EXPECT_EQ(notifier_->UnregisterCallback("host.key"), 0);
  EXPECT_TRUE(WaitForClients(url_, User(), 0));
}

TEST_F(WindowsHost, SubscribeAndUnsubscribeAListOfUsers) {
  const std::string token = "token-" + User();
  const std::string ann = "ann-" + User();
  const std::string bob = "bob-" + User();
  ZORListValZORString users;
  users.Append(bob.c_str());
  users.Append(ann.c_str());
  ASSERT_EQ(notifier_->Subscribe(token.c_str(), users), S_OK);
  EXPECT_EQ(SubscribedUsers(url_, token), (std::vector<std::string>{ann, bob}));
  // The list was passed by value: the host's own is untouched.
  ASSERT_EQ(users.Size(), 2);
  EXPECT_TRUE(users[1] == bob.c_str());

  ZORListValZORString leaving;
  leaving.Append(bob.c_str());
  ASSERT_EQ(notifier_->Unsubscribe(token.c_str(), leaving), S_OK);
  EXPECT_EQ(SubscribedUsers(url_, token), (std::vector<std::string>{ann}));
  ASSERT_EQ(notifier_->Unsubscribe(token.c_str(), users), S_OK);
  EXPECT_EQ(SubscribedUsers(url_, token), std::vector<std::string>{});
  EXPECT_EQ(notifier_->Subscribe(nullptr, users), E_FAIL);
}

TEST_F(WindowsHost, QueryInterfaceAddRefAndRelease) {
  ZORIOmniNotification* queried = nullptr;
  ASSERT_GE(notifier_->QueryInterface(IID_ZORIOmniNotification, reinterpret_cast<void**>(&queried)),
            0);
  ASSERT_NE(queried, nullptr);
  // Asked for what it is, the notifier answers with itself, with a reference more.
  EXPECT_EQ(queried, notifier_);
  const ULONG afterAddRef = queried->AddRef();
  EXPECT_EQ(queried->Release(), afterAddRef - 1);
  // The queried pointer is a notifier of its own right.
  ASSERT_EQ(queried->RegisterCallback("queried.key", &Record), 0);
  ASSERT_TRUE(WaitForClients(url_, User(), 1));
  ASSERT_EQ(Publish(url_, User(), "queried.key", "through the queried pointer"), 1);
  EXPECT_TRUE(WaitForCalls({{"through the queried pointer", "queried.key"}}));
  EXPECT_EQ(notifier_->UnregisterCallback("queried.key"), 0);
  queried->Release();

  void* none = reinterpret_cast<void*>(1);
  const GUID unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_LT(notifier_->QueryInterface(unknown, &none), 0);
  EXPECT_EQ(none, nullptr);
}

// The access point's decorated name, as a host that loads the module at run time looks it up.
#if defined(_MSC_VER)
constexpr char kGetInstanceName[] =
    "?GetOmniNotifierInstance@ZOROmniNotificationServices@@SAPEAVZORIOmniNotification@@XZ";
#else
constexpr char kGetInstanceName[] = "_ZN27ZOROmniNotificationServices23GetOmniNotifierInstanceEv";
#endif
typedef ZORIOmniNotification* (*GetInstanceFunction)();

// A host that links the module and also loads it at run time, as a plug-in of the host may,
// while connected: the loader counts the second load, GetProcAddress finds the linked entry, and
// FreeLibrary leaves the module, its callback and its connection as they were. (Unloading the
// module for good is ModuleUnloadWindowsTest's, in a host that does not link it.)
TEST_F(WindowsHost, LoadLibraryAndFreeLibraryWhileConnectedTwice) {
  ASSERT_EQ(notifier_->RegisterCallback("loaded.key", &Record), 0);
  ASSERT_TRUE(WaitForClients(url_, User(), 1));
  const HMODULE linked = GetModuleHandleW(L"" ZOR_MODULE_FILE);
  ASSERT_NE(linked, nullptr);
  std::vector<Received> expected;
  for (int load = 1; load <= 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    const HMODULE loaded = LoadLibraryW(L"" ZOR_MODULE_FILE);
    ASSERT_EQ(loaded, linked);
    auto getInstance = reinterpret_cast<GetInstanceFunction>(
        reinterpret_cast<void*>(GetProcAddress(loaded, kGetInstanceName)));
    ASSERT_EQ(getInstance, &ZOROmniNotificationServices::GetOmniNotifierInstance);
    ZORIOmniNotification* again = getInstance();
    EXPECT_EQ(again, notifier_);
    if (again != nullptr) again->Release();
    ASSERT_TRUE(FreeLibrary(loaded));

    EXPECT_EQ(GetModuleHandleW(L"" ZOR_MODULE_FILE), linked);
    EXPECT_EQ(ClientsOf(url_, User()), 1) << "FreeLibrary of the second load closed the connection";
    const std::string payload = "after load " + std::to_string(load);
    ASSERT_EQ(Publish(url_, User(), "loaded.key", payload), 1);
    expected.push_back({payload, "loaded.key"});
    EXPECT_TRUE(WaitForCalls(expected));
  }
  EXPECT_EQ(notifier_->UnregisterCallback("loaded.key"), 0);
  EXPECT_TRUE(WaitForClients(url_, User(), 0));
}

#if defined(_MSC_VER)
// The interface's table as a host compiled against another copy of the header relies on it: the
// base object's seventeen slots (IDispatch's seven, QueryInterface by name, one slot for the
// destructor, then the object model's eight), the four operations in slots 17 to 20. Each slot is
// called as a plain function taking the object first, which is how the x64 convention passes
// `this`; a by-value argument goes as the address of the caller's copy, which the callee
// destroys, as for a member function. MSVC's ABI only: mingw-w64's gives the virtual destructor
// two slots (complete and deleting), so there every later slot is one further on.
using QueryInterfaceSlot = HRESULT (*)(void* self, const GUID* iid, void** out);
using CountSlot = ULONG (*)(void* self);
using IsASlot = const char* (*)(const void* self);
using IsAKindOfSlot = int (*)(const void* self, const char* className);
using RegisterCallbackSlot = int (*)(void* self, const char* key, NotificationCallback callback);
using UnregisterCallbackSlot = int (*)(void* self, const char* key);
using SubscriptionSlot = HRESULT (*)(void* self, const char* token, ZORListValZORString users);

template <typename Slot>
Slot SlotOf(void* object, int index) {
  void* const* table = *static_cast<void* const* const*>(object);
  return reinterpret_cast<Slot>(table[index]);
}

TEST_F(WindowsHost, TheFourOperationsSitInSlots17To20) {
  void* self = notifier_;
  void* queried = nullptr;
  ASSERT_GE(SlotOf<QueryInterfaceSlot>(self, 0)(self, &IID_ZORIOmniNotification, &queried), 0);
  EXPECT_EQ(queried, self);
  const ULONG added = SlotOf<CountSlot>(self, 1)(self);
  EXPECT_EQ(SlotOf<CountSlot>(self, 2)(self), added - 1);
  SlotOf<CountSlot>(self, 2)(self);  // the query's reference
  // Slot 9 would be the second destructor slot if the destructor had two.
  EXPECT_STREQ(SlotOf<IsASlot>(self, 10)(self), notifier_->IsA());
  EXPECT_NE(SlotOf<IsAKindOfSlot>(self, 11)(self, "ZORIOmniNotification"), 0);

  ASSERT_EQ(SlotOf<RegisterCallbackSlot>(self, 17)(self, "slot.key", &Record), 0);
  ASSERT_TRUE(WaitForClients(url_, User(), 1));
  ASSERT_EQ(Publish(url_, User(), "slot.key", "through slot 17"), 1);
  EXPECT_TRUE(WaitForCalls({{"through slot 17", "slot.key"}}));

  const std::string token = "token-" + User();
  ZORListValZORString users;
  users.Append(User().c_str());
  EXPECT_EQ(SlotOf<SubscriptionSlot>(self, 19)(self, token.c_str(), users), S_OK);
  EXPECT_EQ(SubscribedUsers(url_, token), std::vector<std::string>{User()});
  EXPECT_EQ(SlotOf<SubscriptionSlot>(self, 20)(self, token.c_str(), users), S_OK);
  EXPECT_EQ(SubscribedUsers(url_, token), std::vector<std::string>{});
  EXPECT_EQ(users.Size(), 1) << "the callee destroyed its copy, not the caller's list";

  EXPECT_EQ(SlotOf<UnregisterCallbackSlot>(self, 18)(self, "slot.key"), 0);
  EXPECT_TRUE(WaitForClients(url_, User(), 0));
  EXPECT_EQ(SlotOf<UnregisterCallbackSlot>(self, 18)(self, "slot.key"), 1);
}
#endif

// A host that returns from main while connected and notifications keep coming (the program
// ZOR_EXIT_HOST_PATH): its callback must never meet the host's globals destroyed. On Windows
// exit runs the process's exit table, the host's static destructors among them, before any DLL
// is told of the exit, so the module's exit step has to be in that table, after the host's
// globals, to run before them.
TEST_F(WindowsHost, ReturningFromMainWhileNotificationsArriveCallsNothingLate) {
#if !defined(_MSC_VER)
  GTEST_SKIP() << "mingw-w64's runtime gives a DLL no entry in the process's exit table: the "
                  "module's exit step runs at its detach, after the host's globals";
#endif
  const std::string user = User();
  zor_test::ChildProcess child(
      {ZOR_EXIT_HOST_PATH}, {{"LumoraUrl", url_}, {"ZOR_USER_ID", user}, {"Cloud", std::nullopt}});
  ASSERT_TRUE(child.WaitForOut("ready", 30s)) << child.Err();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load()) Publish(url_, user, "exit.flood", "flood");
  });
  const std::optional<int> exitCode = child.WaitForExit(60s);
  stop = true;
  flood.join();
  EXPECT_EQ(exitCode, std::optional<int>(0)) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("received"), std::string::npos) << child.Out();
}

}  // namespace
