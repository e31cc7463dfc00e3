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
#include <vector>

#include "DevServer.h"
#include "TestEnvironment.h"
#include "Wait.h"
#include "ZORIOmniNotification.h"

namespace {

using namespace std::chrono_literals;

std::mutex ReceivedLock;
std::condition_variable ReceivedChanged;
std::vector<std::string> ReceivedPayloads;  // guarded by ReceivedLock

void OnNotification(const char* payload, const char*) {
  std::lock_guard<std::mutex> lock(ReceivedLock);
  ReceivedPayloads.emplace_back(payload);
  ReceivedChanged.notify_all();
}

typedef ZORIOmniNotification* (*GetInstanceFunction)();
typedef void (*ServicesMemberFunction)(void* self);

template <typename Function>
Function Symbol(void* module, const char* name) {
  Function f = reinterpret_cast<Function>(dlsym(module, name));
  EXPECT_NE(f, nullptr) << name << ": " << dlerror();
  return f;
}

// What a host that links the module does with `{ ZOROmniNotificationServices s; }`: the access
// point gives up its notifier, and the next call makes another.
void DestroyAServicesObject(void* module) {
  const auto construct =
      Symbol<ServicesMemberFunction>(module, "_ZN27ZOROmniNotificationServicesC1Ev");
  const auto destroy =
      Symbol<ServicesMemberFunction>(module, "_ZN27ZOROmniNotificationServicesD1Ev");
  if (construct == nullptr || destroy == nullptr) return;
  // The class has no data of its own: its storage is its virtual table pointer.
  alignas(void*) unsigned char storage[sizeof(void*)];
  construct(storage);
  destroy(storage);
}

// One host session: load, register one key through each of `notifiers` notifiers (a services
// object destroyed between them, the host keeping the former one), receive each notification
// once over one connection, give up the references with the callbacks still registered, unload.
void LoadUseAndUnload(zor::devserver::DevServer& server, const std::string& payload,
                      int notifiers) {
  void* module = dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto getInstance = Symbol<GetInstanceFunction>(
      module, "_ZN27ZOROmniNotificationServices23GetOmniNotifierInstanceEv");
  ASSERT_NE(getInstance, nullptr);
  {
    std::lock_guard<std::mutex> lock(ReceivedLock);
    ReceivedPayloads.clear();
  }

  std::vector<ZORIOmniNotification*> held;
  std::vector<std::string> keys;
  std::vector<std::string> expected;
  for (int i = 0; i < notifiers; ++i) {
    if (i > 0) DestroyAServicesObject(module);
    ZORIOmniNotification* notifier = getInstance();
    ASSERT_NE(notifier, nullptr);
    for (ZORIOmniNotification* former : held) ASSERT_NE(notifier, former);
    held.push_back(notifier);
    keys.push_back("unload.key" + std::to_string(i));
    // Registered once the connection is up, the server's count of it included.
    ASSERT_EQ(notifier->RegisterCallback(keys.back().c_str(), &OnNotification), 0);
    EXPECT_EQ(server.Clients().size(), 1U) << "a second connection for notifier " << i;
  }
  for (const std::string& key : keys) {
    zor::devserver::PublishRequest request;
    request.key = key;
    request.payload = payload + " " + key;
    EXPECT_EQ(server.Publish(request), 1U) << "reached more than the one connection";
    expected.push_back(request.payload);
  }
  {
    std::unique_lock<std::mutex> lock(ReceivedLock);
    EXPECT_TRUE(ReceivedChanged.wait_for(
        lock, 10s, [&] { return ReceivedPayloads.size() >= expected.size(); }));
    EXPECT_EQ(ReceivedPayloads, expected);
  }
  // The host gives up its references but leaves the callbacks registered: the access point
  // still holds the last notifier, and the connection stays up, when the module goes.
  for (ZORIOmniNotification* notifier : held) notifier->Release();
  EXPECT_TRUE(server.WaitForClients(1, 10s)) << "the connection went with a notifier";

  EXPECT_EQ(dlclose(module), 0);
  EXPECT_EQ(dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the module is still loaded";
  EXPECT_TRUE(server.WaitForClients(0, 10s)) << "the connection outlived the module";

  // Nothing of the module runs any more: a notification now reaches no one and harms nothing.
  zor::devserver::PublishRequest request;
  request.key = keys.front();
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

  LoadUseAndUnload(server, "first load", 1);
  LoadUseAndUnload(server, "second load", 1);
  LoadUseAndUnload(server, "with three notifiers", 3);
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
  zor_test::WaitUntil([&] { return !ThreadExists(callbackThread); }, 5s, 10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.WaitForClients(0, 10s)) << "the connection outlived the module";
  request.payload = "after unload";
  EXPECT_EQ(server.Publish(request), 0U);
}

}  // namespace
