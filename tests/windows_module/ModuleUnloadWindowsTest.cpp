// A Windows host loads the module DLL at run time, uses it, and frees it while its connection
// is up, or while a callback runs, twice in one process: FreeLibrary returns promptly, the
// connection goes, and nothing of the module runs any more. Against the Linux development
// server that the ctest fixture started.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "DevServerClient.h"
#include "TestEnvironment.h"
#include "Wait.h"
#include "ZORIOmniNotification.h"

namespace {

// The access point's decorated name in the ABI the module was built in.
#if defined(_MSC_VER)
constexpr char kGetInstanceName[] =
    "?GetOmniNotifierInstance@ZOROmniNotificationServices@@SAPEAVZORIOmniNotification@@XZ";
#else
constexpr char kGetInstanceName[] = "_ZN27ZOROmniNotificationServices23GetOmniNotifierInstanceEv";
#endif

using namespace std::chrono_literals;
using zor_windows_test::Publish;
using zor_windows_test::ServerUrl;
using zor_windows_test::WaitForClients;

std::mutex ReceivedLock;
std::condition_variable ReceivedChanged;
std::string ReceivedPayload;  // guarded by ReceivedLock

void OnNotification(const char* payload, const char*) {
  std::lock_guard<std::mutex> lock(ReceivedLock);
  ReceivedPayload = payload;
  ReceivedChanged.notify_all();
}

bool WaitForPayload(const std::string& payload) {
  std::unique_lock<std::mutex> lock(ReceivedLock);
  return ReceivedChanged.wait_for(lock, 10s, [&] { return ReceivedPayload == payload; });
}

typedef ZORIOmniNotification* (*GetInstanceFunction)();

class WindowsModuleUnload : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = ServerUrl();
    ASSERT_FALSE(url_.empty()) << "no server URL in " << ZOR_SERVER_URL_FILE;
    environment_.Set("LumoraUrl", url_);
    environment_.Unset("Cloud");
    environment_.Set("ZOR_USER_ID", User());
  }

  std::string User() const {
    return std::string("win-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Loads the module and registers `callback` under `key` through the access point; the host
  // then gives up its reference and leaves the callback registered.
  HMODULE LoadAndRegister(const char* key, NotificationCallback callback) {
    HMODULE module = LoadLibraryW(L"" ZOR_MODULE_FILE);
    EXPECT_NE(module, nullptr) << "LoadLibrary failed: " << GetLastError();
    if (module == nullptr) return nullptr;
    auto getInstance = reinterpret_cast<GetInstanceFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, kGetInstanceName)));
    EXPECT_NE(getInstance, nullptr);
    ZORIOmniNotification* notifier = getInstance ? getInstance() : nullptr;
    EXPECT_NE(notifier, nullptr);
    if (notifier != nullptr) {
      EXPECT_EQ(notifier->RegisterCallback(key, callback), 0);
      notifier->Release();
    }
    return module;
  }

  // Frees the module; true when FreeLibrary returned within the bound (it must not deadlock).
  static bool FreeWithinBound(HMODULE module) {
    std::atomic<bool> returned{false};
    std::thread freeing([&] {
      FreeLibrary(module);
      returned = true;
    });
    if (!zor_test::WaitUntil([&] { return returned.load(); }, 10s, 10ms)) {
      freeing.detach();  // the process is stuck; the test fails rather than hangs
      return false;
    }
    freeing.join();
    return true;
  }

  std::string url_;
  zor_test::ScopedEnvironment environment_;
};

TEST_F(WindowsModuleUnload, FreeLibraryWhileConnectedClosesTheConnectionTwiceInOneProcess) {
  for (int load = 1; load <= 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    HMODULE module = LoadAndRegister("unload.key", &OnNotification);
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(WaitForClients(url_, User(), 1));
    const std::string payload = "load " + std::to_string(load);
    EXPECT_EQ(Publish(url_, User(), "unload.key", payload), 1);
    EXPECT_TRUE(WaitForPayload(payload));

    ASSERT_TRUE(FreeWithinBound(module)) << "FreeLibrary did not return";
    EXPECT_EQ(GetModuleHandleW(L"" ZOR_MODULE_FILE), nullptr) << "the module is still loaded";
    EXPECT_TRUE(WaitForClients(url_, User(), 0)) << "the connection outlived the module";
    EXPECT_EQ(Publish(url_, User(), "unload.key", "after unload"), 0);
  }
}

// A callback still running when the host frees the module: FreeLibrary does not wait for it
// under the loader lock, and its return into the dispatch library harms nothing.
std::mutex BlockingLock;
std::condition_variable BlockingChanged;
bool BlockingStarted = false;   // guarded by BlockingLock
bool BlockingReturned = false;  // guarded by BlockingLock

void BlocksForTwoSeconds(const char*, const char*) {
  {
    std::lock_guard<std::mutex> lock(BlockingLock);
    BlockingStarted = true;
  }
  BlockingChanged.notify_all();
  std::this_thread::sleep_for(2s);
  std::lock_guard<std::mutex> lock(BlockingLock);
  BlockingReturned = true;
  BlockingChanged.notify_all();
}

TEST_F(WindowsModuleUnload, FreeLibraryWhileACallbackRunsSurvivesItsReturn) {
  HMODULE module = LoadAndRegister("blocking.key", &BlocksForTwoSeconds);
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(WaitForClients(url_, User(), 1));
  ASSERT_EQ(Publish(url_, User(), "blocking.key", "blocks"), 1);
  {
    std::unique_lock<std::mutex> lock(BlockingLock);
    ASSERT_TRUE(BlockingChanged.wait_for(lock, 10s, [] { return BlockingStarted; }));
  }
  ASSERT_TRUE(FreeWithinBound(module)) << "FreeLibrary did not return";
  {
    std::unique_lock<std::mutex> lock(BlockingLock);
    ASSERT_TRUE(BlockingChanged.wait_for(lock, 10s, [] { return BlockingReturned; }));
  }
  EXPECT_TRUE(WaitForClients(url_, User(), 0)) << "the connection outlived the module";
  EXPECT_EQ(Publish(url_, User(), "blocking.key", "after unload"), 0);
  // Loaded again in the same process, it works as the first time.
  module = LoadAndRegister("unload.key", &OnNotification);
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(WaitForClients(url_, User(), 1));
  EXPECT_EQ(Publish(url_, User(), "unload.key", "reloaded"), 1);
  EXPECT_TRUE(WaitForPayload("reloaded"));
  ASSERT_TRUE(FreeWithinBound(module));
  EXPECT_TRUE(WaitForClients(url_, User(), 0));
}

}  // namespace
