// A host loads the module at run time, uses it, and unloads it while its connection is up.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "DevServer.h"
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
  setenv("LumoraUrl", server.BaseUrl().c_str(), 1);
  unsetenv("Cloud");
  setenv("ZOR_USER_ID", "unload-tester", 1);

  LoadUseAndUnload(server, "first load");
  LoadUseAndUnload(server, "second load");
  unsetenv("LumoraUrl");
}

}  // namespace
