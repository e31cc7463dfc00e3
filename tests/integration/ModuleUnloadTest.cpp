// A host loads the module at run time, uses it, and unloads it while its connection is up.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "DevServer.h"
#include "TestEnvironment.h"
#include "ZORIOmniNotification.h"

namespace {

using namespace std::chrono_literals;

std::mutex ReceivedLock;
std::condition_variable ReceivedChanged;
std::string ReceivedPayload;

void OnNotification(const char* payload, const char*) {
  std::lock_guard<std::mutex> lock(ReceivedLock);
  ReceivedPayload = payload;
  ReceivedChanged.notify_all();
}

typedef ZORIOmniNotification* (*GetInstanceFunction)();

// One host session: load, register, receive, give up the reference with the callback still
// registered, unload.
void LoadUseAndUnload(zor::devserver::DevServer& server, const std::string& payload) {
  void* module = dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto getInstance = reinterpret_cast<GetInstanceFunction>(
      dlsym(module, "_ZN27ZOROmniNotificationServices23GetOmniNotifierInstanceEv"));
  ASSERT_NE(getInstance, nullptr) << dlerror();

  ZORIOmniNotification* notifier = getInstance();
  ASSERT_NE(notifier, nullptr);
  ASSERT_EQ(notifier->RegisterCallback("unload.key", &OnNotification), 0);
  ASSERT_TRUE(server.WaitForClients(1, 10s));
  zor::devserver::PublishRequest request;
  request.key = "unload.key";
  request.payload = payload;
  EXPECT_EQ(server.Publish(request), 1U);
  {
    std::unique_lock<std::mutex> lock(ReceivedLock);
    EXPECT_TRUE(ReceivedChanged.wait_for(lock, 10s, [&] { return ReceivedPayload == payload; }));
  }
  // The host gives up its reference but leaves the callback registered: the access point still
  // holds the notifier, and the connection stays up, when the module goes.
  notifier->Release();

  EXPECT_EQ(dlclose(module), 0);
  EXPECT_EQ(dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the module is still loaded";
  EXPECT_TRUE(server.WaitForClients(0, 10s)) << "the connection outlived the module";

  // Nothing of the module runs any more: a notification now reaches no one and harms nothing.
  request.payload = "after unload";
  EXPECT_EQ(server.Publish(request), 0U);
}

// Unloading while connected closes the connection cleanly, and leaves nothing behind that
// would trip the module when it is loaded again (the runtime's registrations included).
TEST(ModuleUnload, UnloadingWhileConnectedClosesTheConnectionAndReloadingWorks) {
  zor::devserver::DevServer server;
  std::string error;
  ASSERT_TRUE(server.Start(zor::devserver::ServerOptions{}, &error)) << error;
  const zor_test::ScopedEnvironment env{{"LumoraUrl", server.BaseUrl().c_str()},
                                        {"Cloud", nullptr},
                                        {"ZOR_USER_ID", "unload-tester"}};

  LoadUseAndUnload(server, "first load");
  LoadUseAndUnload(server, "second load");
}

// A callback that is still running when the host unloads the module: longer than the library
// waits for it at unload.
std::mutex BlockingLock;
std::condition_variable BlockingChanged;
bool BlockingStarted = false;   // guarded by BlockingLock
bool BlockingReturned = false;  // guarded by BlockingLock
long BlockingThread = 0;        // guarded by BlockingLock

void BlocksForThreeSeconds(const char*, const char*) {
  {
    std::lock_guard<std::mutex> lock(BlockingLock);
    BlockingStarted = true;
    BlockingThread = static_cast<long>(syscall(SYS_gettid));
  }
  BlockingChanged.notify_all();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::lock_guard<std::mutex> lock(BlockingLock);
  BlockingReturned = true;
  BlockingChanged.notify_all();
}

bool ThreadExists(long tid) {
  struct stat info {};
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// The unload cannot wait for such a callback, yet when it returns it must not come back into
// unmapped code: the process goes on, and nothing of the module is called any more.
TEST(ModuleUnload, UnloadingWhileACallbackStillRunsSurvivesItsReturn) {
  zor::devserver::DevServer server;
  std::string error;
  ASSERT_TRUE(server.Start(zor::devserver::ServerOptions{}, &error)) << error;
  const zor_test::ScopedEnvironment env{{"LumoraUrl", server.BaseUrl().c_str()},
                                        {"Cloud", nullptr},
                                        {"ZOR_USER_ID", "unload-tester"}};

  void* module = dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto getInstance = reinterpret_cast<GetInstanceFunction>(
      dlsym(module, "_ZN27ZOROmniNotificationServices23GetOmniNotifierInstanceEv"));
  ASSERT_NE(getInstance, nullptr) << dlerror();
  ZORIOmniNotification* notifier = getInstance();
  ASSERT_NE(notifier, nullptr);
  ASSERT_EQ(notifier->RegisterCallback("blocking.key", &BlocksForThreeSeconds), 0);
  ASSERT_TRUE(server.WaitForClients(1, 10s));
  zor::devserver::PublishRequest request;
  request.key = "blocking.key";
  request.payload = "blocks";
  ASSERT_EQ(server.Publish(request), 1U);
  long callbackThread = 0;
  {
    std::unique_lock<std::mutex> lock(BlockingLock);
    ASSERT_TRUE(BlockingChanged.wait_for(lock, 10s, [] { return BlockingStarted; }));
    callbackThread = BlockingThread;
  }
  notifier->Release();

  EXPECT_EQ(dlclose(module), 0);
  {
    std::lock_guard<std::mutex> lock(BlockingLock);
    EXPECT_FALSE(BlockingReturned) << "the callback was expected to outlast the unload";
  }
  EXPECT_EQ(dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the module is still loaded";

  {
    std::unique_lock<std::mutex> lock(BlockingLock);
    ASSERT_TRUE(BlockingChanged.wait_for(lock, 10s, [] { return BlockingReturned; }));
  }
  // The thread that ran the callback goes back through the code that called it; once it has
  // ended (or after a while, if the library keeps it), that code has run.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ThreadExists(callbackThread) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.WaitForClients(0, 10s)) << "the connection outlived the module";
  request.payload = "after unload";
  EXPECT_EQ(server.Publish(request), 0U);
}

}  // namespace
