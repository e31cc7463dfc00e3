// A host that returns from main while it is connected and notifications keep arriving, run as a
// child process by HostScenariosTest (on Windows by ModuleHostWindowsTest). Its callback uses
// two of its globals; after they have been destroyed no callback may run. Exit code 0 when none
// did, 3 when one ran too late (AddressSanitizer may report the use of the freed text first), 1 or
// 2 when the set-up failed.
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationServices.h"

namespace {

// Constructed first, so destroyed last: its destructor takes a while, as a real host's might,
// and so leaves time for a late callback to meet the state below already destroyed.
struct SlowToGo {
  ~SlowToGo() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
} LastGlobal;

struct HostState {
  std::atomic<bool> alive{true};
  std::atomic<long> calls{0};
  std::string text = std::string(64, 'n');  // on the heap
  ~HostState() { alive = false; }
} State;

void OnNotification(const char*, const char*) {
  const char first = State.text[0];
  if (!State.alive.load()) {
    static const char message[] = "callback after the host's globals were destroyed\n";
#if defined(_WIN32)
    _write(2, message, sizeof message - 1);
#else
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
#endif
    _exit(3);
  }
  if (first == 'n') ++State.calls;
}

}  // namespace

int main() {
  ZORIOmniNotification* notifier = ZOROmniNotificationServices::GetOmniNotifierInstance();
  if (notifier == nullptr) return 1;
  if (notifier->RegisterCallback("exit.flood", &OnNotification) != 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (State.calls.load() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("received %ld\n", State.calls.load());
  std::fflush(stdout);
  // The host's own reference goes; the access point keeps the notifier, its callback and its
  // connection, and main returns with notifications still arriving.
  notifier->Release();
  return 0;
}
