// A host of the installed module, end to end through its public header: it starts the local
// notification server given on the command line, points the module at it, registers a
// callback, subscribes, receives a notification published for the token, unsubscribes, removes
// the callback and checks that the connection closed. Exits 0 when every step held.
//
//   zor_package_consumer PATH-TO-omninotify-server
#include <ZORIOmniNotification.h>
#include <ZOROmniNotificationServices.h>
#include <http/ZORHttpClient.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kKey = "consumer.key";
constexpr const char* kToken = "consumer-token";
constexpr const char* kPayload = "build \\\"42\\\" ready \xC3\xA9t\xC3\xA9";  // as JSON text
constexpr const char* kPayloadText = "build \"42\" ready \xC3\xA9t\xC3\xA9";
constexpr auto kDeadline = std::chrono::seconds(10);

std::mutex g_lock;
std::condition_variable g_arrived;
std::vector<std::string> g_received;  // "key|payload", in arrival order

void OnNotification(const char* payload, const char* key) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_received.push_back(std::string(key) + "|" + payload);
  g_arrived.notify_all();
}

bool Fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return false;
}

// The server as a child process; its first line on standard output is its base URL.
struct Server {
  pid_t pid = -1;
  std::string url;

  bool Start(const char* program) {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char port[] = "--port";
    char zero[] = "0";
    char* argv[] = {const_cast<char*>(program), port, zero, nullptr};
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      pid = -1;
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    char c = 0;
    while (url.empty() || url.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd wait = {out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      if (read(out[0], &c, 1) != 1) break;
      url.push_back(c);
    }
    close(out[0]);
    if (url.empty() || url.back() != '\n') return false;
    url.pop_back();
    return true;
  }

  ~Server() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// One POST to the server through the platform's HTTP client; the answer's body, or "" on failure.
std::string Post(const std::string& url, const std::string& body) {
  ZORHttpClient client(nullptr, 1, 1);
  client.AddRequestHeaders("Content-Type: application/json\r\n", ZOR_HTTP_ADDREQ_FLAG_ADD);
  int status = 0;
  char* response = nullptr;
  int length = 0;
  const int result = client.Post(url.c_str(), 1, body.c_str(), body.size(), ZORHttpFormat_Json,
                                 &status, &response, &length);
  std::string text = (result == 0 && response) ? std::string(response, length) : std::string();
  delete[] response;
  return text;
}

std::string Publish(const std::string& base) {
  return Post(base + "/api/publish", std::string("{\"key\":\"") + kKey + "\",\"payload\":\"" +
                                         kPayload + "\",\"token\":\"" + kToken + "\"}");
}

bool Run(const char* serverProgram) {
  Server server;
  if (!server.Start(serverProgram)) return Fail("the notification server did not start");

  // On-premise mode, pointed at the local server.
  unsetenv("Cloud");
  setenv("LumoraUrl", server.url.c_str(), 1);
  setenv("ZOR_USER_ID", "consumer-user", 1);

  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  if (!notifier) return Fail("no notifier");
  struct Releaser {
    ZORIOmniNotification* notifier;
    ~Releaser() { notifier->Release(); }
  } releaser{notifier};

  if (notifier->RegisterCallback(kKey, &OnNotification) != 0) return Fail("register failed");
  if (notifier->Subscribe(kToken, ZORListValZORString()) != S_OK) return Fail("subscribe failed");
  if (Publish(server.url) != "{\"delivered\":1,\"reached\":1}")
    return Fail("publish reached no client");
  {
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_arrived.wait_for(hold, kDeadline, [] { return !g_received.empty(); })) {
      return Fail("the notification did not arrive");
    }
    if (g_received.size() != 1 || g_received[0] != std::string(kKey) + "|" + kPayloadText) {
      return Fail("the notification arrived altered");
    }
  }

  if (notifier->Unsubscribe(kToken, ZORListValZORString()) != S_OK) {
    return Fail("unsubscribe failed");
  }
  if (Publish(server.url) != "{\"delivered\":0,\"reached\":0}")
    return Fail("unsubscribe was not applied");

  if (notifier->UnregisterCallback(kKey) != 0) return Fail("unregister failed");
  // The last callback gone, the module disconnects; the server sees its client leave.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (Post(server.url + "/api/state", "{}").find("\"clients\":[]") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return Fail("the connection stayed open");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-omninotify-server\n", argv[0]);
    return 2;
  }
  if (!Run(argv[1])) return 1;
  std::printf("consumer: notification received, subscription applied and removed\n");
  return 0;
}
