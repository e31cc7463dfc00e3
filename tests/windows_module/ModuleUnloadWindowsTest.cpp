// A Windows host loads the module DLL at run time, uses it, and frees it while its connection
// is up, or while a callback runs, twice in one process: FreeLibrary returns promptly, the
// connection goes, and nothing of the module runs any more. Against the Linux development
// server that the ctest fixture started.
#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "TestEnvironment.h"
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

// One synchronous request to the server; the answer's body, or "" when it failed.
std::string Request(const std::string& baseUrl, const wchar_t* verb, const wchar_t* path,
                    const std::string& body) {
  const std::size_t colon = baseUrl.rfind(':');
  const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(baseUrl.substr(colon + 1)));
  std::string answer;
  HINTERNET session = WinHttpOpen(L"zor-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = session ? WinHttpConnect(session, L"127.0.0.1", port, 0) : nullptr;
  HINTERNET request = connection
                          ? WinHttpOpenRequest(connection, verb, path, nullptr, nullptr, nullptr, 0)
                          : nullptr;
  if (request &&
      WinHttpSendRequest(request, L"Content-Type: application/json\r\n", static_cast<DWORD>(-1L),
                         const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                         static_cast<DWORD>(body.size()), 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    DWORD available = 0;
    while (WinHttpQueryDataAvailable(request, &available) && available > 0) {
      std::string chunk(available, '\0');
      DWORD read = 0;
      if (!WinHttpReadData(request, chunk.data(), available, &read)) break;
      answer.append(chunk.data(), read);
    }
  }
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
  return answer;
}

// Connections whose hello named `user` (each case has a user of its own, so that cases may run
// side by side against the one server).
int ClientsOf(const std::string& baseUrl, const std::string& user) {
  // Only the clients: the sessions the state lists after them name their users too. The state's
  // members come in a fixed order, "clients" first, "hellosAccepted" next.
  std::string state = Request(baseUrl, L"GET", L"/api/state", "");
  state = state.substr(0, state.find("\"hellosAccepted\""));
  const std::string needle = "\"user\":\"" + user + "\"";
  int count = 0;
  for (std::size_t at = state.find(needle); at != std::string::npos;
       at = state.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool WaitForClients(const std::string& baseUrl, const std::string& user, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ClientsOf(baseUrl, user) != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The number of clients the notification reached.
int Publish(const std::string& baseUrl, const std::string& user, const std::string& key,
            const std::string& payload) {
  const std::string answer = Request(
      baseUrl, L"POST", L"/api/publish",
      "{\"key\":\"" + key + "\",\"payload\":\"" + payload + "\",\"users\":[\"" + user + "\"]}");
  const std::size_t at = answer.find("\"delivered\":");
  return at == std::string::npos ? -1 : std::stoi(answer.substr(at + 12));
}

std::string ServerUrl() {
  std::ifstream in(ZOR_SERVER_URL_FILE);
  std::string url;
  std::getline(in, url);
  while (!url.empty() && (url.back() == '\r' || url.back() == '\n')) url.pop_back();
  return url;
}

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
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!returned && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (!returned) {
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
