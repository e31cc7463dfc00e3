// omninotify listen KEY...: a callback for every key, each notification printed as it arrives,
// until SIGINT or SIGTERM.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "NotificationInbox.h"
#include "Resolution.h"

#if defined(_WIN32)
#include <csignal>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace omninotify {
namespace {

// Turns SIGINT and SIGTERM into an interruption of the inbox, so that the main thread, not a
// signal handler, removes the callbacks. Made before the module starts any thread.
class StopSignals {
 public:
  StopSignals() {
#if defined(_WIN32)
    std::signal(SIGINT, &StopSignals::OnSignal);
    std::signal(SIGTERM, &StopSignals::OnSignal);
    _Waiter = std::thread([this] {
      while (!Stopping() && !_Closing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Stopping()) NotificationInbox::Instance().Interrupt();
    });
#else
    // Blocked here, the signals stay blocked in every thread started later (the notification
    // library's among them), so only the waiter below receives them.
    sigemptyset(&_Signals);
    sigaddset(&_Signals, SIGINT);
    sigaddset(&_Signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &_Signals, nullptr);
    _Waiter = std::thread([this] {
      int received = 0;
      sigwait(&_Signals, &received);
      if (!_Closing) NotificationInbox::Instance().Interrupt();
    });
#endif
  }

  ~StopSignals() {
    _Closing = true;
#if !defined(_WIN32)
    // Ends the wait when no signal came: a signal sent to the waiter alone, blocked there, is
    // what sigwait takes. One that did come has already ended it, and this one is dropped with
    // the thread.
    pthread_kill(_Waiter.native_handle(), SIGTERM);
#endif
    _Waiter.join();
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
#if defined(_WIN32)
  static void OnSignal(int) {
    _Stop = true;
  }
  static bool Stopping() {
    return _Stop;
  }
  static inline std::atomic<bool> _Stop{false};
#else
  sigset_t _Signals;
#endif
  std::atomic<bool> _Closing{false};
  std::thread _Waiter;
};

// Control characters would break the one-line-per-notification layout; --json keeps the text
// exact.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Line(const Notification& n, bool json) {
  if (json) {
    nlohmann::ordered_json line;
    line["time"] = FormatTime(n.time);
    line["key"] = n.key;
    line["payload"] = n.payload;
    // A payload that is not UTF-8 is shown with replacement characters rather than dropped.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return FormatTime(n.time) + "  " + Escaped(n.key) + "  " + Escaped(n.payload) + "\n";
}

// False when standard output is gone (a closed pipe): there is no one left to listen for.
bool Print(const Notification& n, bool json) {
  const std::string line = Line(n, json);
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
         std::fflush(stdout) == 0;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

}  // namespace

int RunListen(const ListenOptions& options) {
  // Each key once: the module keeps one callback per key.
  std::vector<std::string> keys;
  for (const std::string& key : options.keys) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  StopSignals signals;
  NotificationInbox& inbox = NotificationInbox::Instance();
  const Resolution resolution = ResolveEndpoints();
  NotifierHandle notifier;
  if (!notifier) {
    PrintError("listen", "the module gave no notifier");
    return kExitFailed;
  }

  std::vector<std::string> registered;
  auto removeAll = [&] {
    for (const std::string& key : registered) notifier->UnregisterCallback(key.c_str());
    registered.clear();
  };
  for (const std::string& key : keys) {
    const int result = notifier->RegisterCallback(key.c_str(), &NotificationInbox::OnNotification);
    if (result == 0) {
      registered.push_back(key);
      continue;
    }
    removeAll();
    if (result == 1) {
      PrintError("listen", "key \"" + key + "\" already has a callback in this process");
      return kExitFailed;
    }
    const Failure failure = ExplainConnectFailure(resolution);
    PrintError("listen", failure.message);
    return failure.exitCode;
  }

  std::fprintf(stderr, "omninotify: listen: listening for %s at %s as %s; Ctrl-C stops\n",
               Joined(keys).c_str(), resolution.serverURL.c_str(),
               resolution.user.empty() ? "no user" : resolution.user.c_str());
  std::fflush(stderr);

  bool outputOpen = true;
  Notification n;
  while (outputOpen) {
    // After an interruption the queue is emptied before the wait gives up.
    if (inbox.WaitPop(n, std::chrono::steady_clock::now() + std::chrono::hours(1))) {
      outputOpen = Print(n, options.json);
    } else if (inbox.Interrupted()) {
      break;
    }
  }
  removeAll();
  // What came in before the callbacks went is still shown.
  while (outputOpen && inbox.TryPop(n)) outputOpen = Print(n, options.json);
  return kExitOk;
}

}  // namespace omninotify
