#include <ZORIOmniNotification.h>
#include <ZOROmniNotificationServices.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

static std::mutex received_lock;
static std::condition_variable arrived;
static std::string received;

// Runs on the notification library's thread; both texts are valid only during the call, so the
// payload is copied. Return promptly: the next notification waits for this call.
static void OnBuildDone(const char* payload, const char* key) {
  std::lock_guard<std::mutex> hold(received_lock);
  received = std::string(key) + ": " + payload;
  arrived.notify_all();
}

int main() {
  // The process-wide notifier, with one reference for this caller. Null when it cannot be made.
  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  if (!notifier) return 1;

  // The first registration connects: 0 registered, 1 the key already has a callback,
  // -1 not connected (no server URL, nothing answering) or a null argument.
  if (notifier->RegisterCallback("build.done", &OnBuildDone) != 0) {
    std::fprintf(stderr, "not connected: is LumoraUrl set and the server running?\n");
    notifier->Release();
    return 1;
  }

  // An empty list subscribes the current user; S_OK when the service answered, E_FAIL otherwise.
  // Blocks until the answer comes or the HTTP timeout passes. On success the module prints one
  // trace line with the server's answer.
  ZORListValZORString users;
  if (notifier->Subscribe("project-42", users) != S_OK) {
    std::fprintf(stderr, "the subscription failed\n");
  }

  // From here on a notification published to the token reaches the callback: say so, so that a
  // script publishes only after this line.
  std::printf("registered build.done and subscribed to project-42: waiting for a notification\n");
  std::fflush(stdout);
  bool got = false;
  {
    std::unique_lock<std::mutex> hold(received_lock);
    got = arrived.wait_for(hold, std::chrono::seconds(60), [] { return !received.empty(); });
    if (got) std::printf("%s\n", received.c_str());
  }

  notifier->Unsubscribe("project-42", users);
  notifier->UnregisterCallback("build.done");  // the last callback gone, the connection closes
  notifier->Release();                         // this caller's reference
  { ZOROmniNotificationServices services; }    // gives up the process-wide notifier itself
  return got ? 0 : 1;
}
