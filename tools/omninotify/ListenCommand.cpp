// omninotify listen KEY...: a callback for every key, each notification printed as it arrives,
// until the user stops it (SIGINT or SIGTERM; on Windows Ctrl+C, Ctrl+Break or closing the
// console).
//
// Three threads of the command share the work, so that no wait can hold up a stop: the main
// thread follows the progress, says what the connection does and removes the callbacks, one
// thread registers them (the first registration connects, which may take the whole connect
// timeout) and one writes to standard output (which may block for good when nobody reads it).
//
// What the connection does after it first opened (lost, up again, notifications that may have
// been missed) is nothing a host of the module learns. The stand-in notification library offers
// a development observer for it (notifapi/QEMOmniNotifApiObserver.h), looked up by name: with a
// library that has none, listen says nothing of it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "NotificationInbox.h"
#include "Output.h"
#include "Platform.h"
#include "Resolution.h"
#include "StopRequest.h"
#include "UrlCredentials.h"
#include "Waiting.h"
#include "ZORMutex.h"
#include "notifapi/QEMOmniNotifApiObserver.h"

namespace omninotify {
namespace {

// Escaped control characters keep one notification to a line; --json keeps the texts exact.
std::string Line(const Notification& n, bool json) {
  if (json) {
    nlohmann::ordered_json line;
    line["time"] = FormatTime(n.time);
    line["key"] = n.key;
    line["payload"] = n.payload;
    // A payload that is not UTF-8 is shown with replacement characters rather than dropped.
    return PrintableJson(line) + "\n";
  }
  return FormatTime(n.time) + "  " + Printable(n.key) + "  " + Printable(n.payload) + "\n";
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

using Clock = std::chrono::steady_clock;

// After a stop, what is still queued may be written for this long; the rest is dropped.
constexpr std::chrono::milliseconds kDrainTime{500};
// After a stop during the registration, how long it may take to come back.
constexpr std::chrono::milliseconds kRegistrationTime{200};
// Drops are reported at most this often while they go on.
constexpr std::chrono::seconds kDropReportInterval{1};
// A line on standard error may wait this long for a reader.
constexpr std::chrono::milliseconds kStderrWait{200};

// What the notification library's observer reported.
struct ConnectionEvent {
  int event = 0;  // a QEMOmniNotifApiEvent
  std::string detail;
  std::chrono::system_clock::time_point time;
};

// What the command's threads tell the main thread.
struct ListenState {
  bool stop = false;        // a signal came, --count was reached, or standard output is gone
  bool writerDone = false;  // the writer has ended
  bool registrationDone = false;
  bool dropsUnreported = false;    // a notification was dropped since the last look
  int registrationExit = kExitOk;  // not kExitOk: a key could not be registered
  std::string registrationError;   // then why
  std::vector<std::string> registered;
  std::vector<ConnectionEvent> events;  // not yet reported
};

// The ListenState of the command's threads, behind one lock: each function hands the state,
// with the lock held, to the function it is given.
class ListenProgress {
 public:
  template <typename Change>
  void Update(Change change) {
    {
      zor::Lock hold(_Lock);
      change(_State);
    }
    _Changed.notify_all();
  }
  // Waits until `done(state)` holds; false when `deadline` passed.
  template <typename Done>
  bool WaitUntil(Clock::time_point deadline, Done done) {
    zor::Lock hold(_Lock);
    return hold.WaitUntil(_Changed, deadline, [&]() ZOR_REQUIRES(_Lock) { return done(_State); });
  }
  template <typename Done>
  void Wait(Done done) {
    zor::Lock hold(_Lock);
    hold.Wait(_Changed, [&]() ZOR_REQUIRES(_Lock) { return done(_State); });
  }
  template <typename Read>
  void Inspect(Read read) {
    zor::Lock hold(_Lock);
    read(_State);
  }

 private:
  zor::Mutex _Lock;
  std::condition_variable _Changed;
  ListenState _State ZOR_GUARDED_BY(_Lock);
};

void StopSoon(ListenProgress& progress) {
  progress.Update([](ListenState& p) { p.stop = true; });
}

// The command's progress: made once and never destroyed, since the library's observer may still
// be running a call on its own thread after it was removed.
ListenProgress& Progress() {
  static ListenProgress* const progress = new ListenProgress;
  return *progress;
}

void OnConnectionEvent(int event, const char* detail) {
  ConnectionEvent e{event, detail != nullptr ? detail : "", std::chrono::system_clock::now()};
  Progress().Update([&](ListenState& p) { p.events.push_back(std::move(e)); });
}

// Installs or removes the observer, where the library has one.
void ObserveConnection(bool on) {
  void* const address = NotificationLibraryFunction(kQEMOmniNotifApiSetObserverName);
  if (address == nullptr) return;
  void (*setObserver)(QEMOmniNotifApiObserver) = nullptr;
  static_assert(sizeof setObserver == sizeof address, "a function's address fits a pointer");
  std::memcpy(&setObserver, &address, sizeof setObserver);
  setObserver(on ? &OnConnectionEvent : nullptr);
}

// The writer's thread: every notification in turn until the inbox is interrupted and empty,
// `count` of them were written (0: no bound), or standard output is gone (a closed pipe); the
// last two end the command: no one is left to listen, or no more was asked for.
void WriteNotifications(NotificationInbox& inbox, bool json, std::uint64_t count,
                        ListenProgress& progress) {
  Notification n;
  bool open = true;
  std::uint64_t written = 0;
  while (open && (count == 0 || written < count) && inbox.WaitPop(n)) {
    open = Print(n, json);
    if (open) ++written;
  }
  const bool enough = count != 0 && written >= count;
  progress.Update([open, enough](ListenState& p) {
    p.writerDone = true;
    if (!open || enough) p.stop = true;
  });
}

// One line on standard error per event, the time in UTC as the notifications have it.
void ReportEvent(const ConnectionEvent& e, const std::string& server,
                 std::chrono::system_clock::time_point& lostAt) {
  std::string line;
  switch (e.event) {
    case QEMOmniNotifApiEvent_Lost:
      lostAt = e.time;
      line = "connection to " + server + " lost at " + FormatTime(e.time) +
             (e.detail.empty() ? "" : " (" + e.detail + ")") + "; reconnecting";
      break;
    case QEMOmniNotifApiEvent_Reconnected: {
      const auto down =
          std::chrono::duration_cast<std::chrono::milliseconds>(e.time - lostAt).count();
      line = "connected again to " + server + " at " + FormatTime(e.time) +
             (lostAt.time_since_epoch().count() != 0 ? ", after " + Seconds(down) : "");
      break;
    }
    case QEMOmniNotifApiEvent_MayHaveMissed:
      line = "notifications may have been missed" +
             (e.detail.empty() ? std::string() : ": " + e.detail);
      break;
    default:
      return;
  }
  WriteWithin(stderr, Printable("omninotify: listen: " + line) + "\n", kStderrWait);
}

// The registration's thread. A stop between two keys ends it; the main thread removes what it
// registered. A key that cannot be registered removes the others and explains why.
void RegisterKeys(NotifierHandle& notifier, const std::vector<std::string>& keys,
                  const Resolution& resolution, ListenProgress& progress) {
  std::vector<std::string> registered;
  int exitCode = kExitOk;
  std::string error;
  for (const std::string& key : keys) {
    bool stopping = false;
    progress.Inspect([&](ListenState& p) { stopping = p.stop; });
    if (stopping) break;
    const auto start = Clock::now();
    int result = -1;
    {
      // Only the first registration connects; the others return at once.
      const WaitNote note("listen",
                          "the notification server at " + Redacted(resolution.serverURL) +
                              " to accept the connection",
                          ConnectTimeoutMs(), ConnectTimeoutName());
      result = notifier->RegisterCallback(key.c_str(), &NotificationInbox::OnNotification);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (result == 0) {
      registered.push_back(key);
      continue;
    }
    for (const std::string& done : registered) notifier->UnregisterCallback(done.c_str());
    registered.clear();
    if (result == 1) {
      exitCode = kExitFailed;
      error = "key \"" + key + "\" already has a callback in this process";
    } else {
      const Failure failure = ExplainConnectFailure(resolution, took);
      exitCode = failure.exitCode;
      error = failure.message;
    }
    break;
  }
  progress.Update([&](ListenState& p) {
    p.registered = std::move(registered);
    p.registrationExit = exitCode;
    p.registrationError = std::move(error);
    p.registrationDone = true;
  });
}

void ReportDrops(std::uint64_t dropped, bool final) {
  if (dropped == 0) return;
  const std::string count = std::to_string(dropped) + " notification" + (dropped == 1 ? "" : "s");
  WriteWithin(
      stderr,
      final ? "omninotify: listen: " + count + " dropped in all: the output did not keep up\n"
            : "omninotify: listen: the output is not keeping up: " + count + " dropped so far\n",
      kStderrWait);
}

}  // namespace

int RunListen(const ListenOptions& options) {
  // Each key once: the module keeps one callback per key.
  std::vector<std::string> keys;
  for (const std::string& key : options.keys) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  ApplyConnectTimeout(options.timeoutSeconds);
  ListenProgress& progress = Progress();
  // Made before the module starts any thread (StopRequest.h).
  zor::tools::StopRequest stopRequest([&progress] { StopSoon(progress); });
  NotificationInbox& inbox = NotificationInbox::Instance();
  const Resolution resolution = ResolveEndpoints();
  NotifierHandle notifier;
  if (!notifier) {
    PrintError("listen", "the module gave no notifier");
    return kExitFailed;
  }

  if (!options.quiet) ObserveConnection(true);
  std::thread writer([&] { WriteNotifications(inbox, options.json, options.count, progress); });
  std::thread registration([&] { RegisterKeys(notifier, keys, resolution, progress); });

  // Ends the writer, giving it until `deadline` for what is queued; returns `exitCode`. A
  // writer blocked on an output that nobody reads is not waited for: the process ends here,
  // the callbacks already gone, without the exit's flush of standard output that would block
  // as well.
  auto finish = [&](int exitCode, Clock::time_point deadline) {
    ObserveConnection(false);
    inbox.Interrupt();
    const bool written = progress.WaitUntil(deadline, [](ListenState& p) { return p.writerDone; });
    if (!written) inbox.DiscardQueued();
    ReportDrops(inbox.Dropped(), true);
    if (!written) std::_Exit(exitCode);
    writer.join();
    return exitCode;
  };

  progress.Wait([](ListenState& p) { return p.registrationDone || p.stop; });
  // A stop during the registration: it may come back at once, with callbacks to remove.
  // Otherwise the connect is still in flight inside the module, for up to its timeout. Returning
  // from main would destroy the module's globals and this program's under the thread that is in
  // it, so the process ends here instead; the half-open connection closes with it and nothing
  // is registered that outlives it.
  const auto stopped = Clock::now();
  if (!progress.WaitUntil(stopped + kRegistrationTime,
                          [](ListenState& p) { return p.registrationDone; })) {
    std::fflush(stderr);
    std::_Exit(kExitOk);
  }
  registration.join();

  std::vector<std::string> registered;
  int failed = kExitOk;
  std::string error;
  bool stopping = false;
  progress.Inspect([&](ListenState& p) {
    registered = p.registered;
    failed = p.registrationExit;
    error = p.registrationError;
    stopping = p.stop;
  });
  auto removeAll = [&] {
    for (const std::string& key : registered) notifier->UnregisterCallback(key.c_str());
    registered.clear();
  };

  if (stopping) {
    removeAll();
    return finish(kExitOk, Clock::now() + kDrainTime);
  }
  if (failed != kExitOk) {
    PrintError("listen", error);
    return finish(failed, Clock::now() + kDrainTime);
  }

  const std::string server = Redacted(resolution.serverURL);
  if (!options.quiet) {
    WriteWithin(
        stderr,
        Printable("omninotify: listen: listening for " + Joined(keys) + " at " + server + " as " +
                  (resolution.user.empty() ? "no user" : resolution.user) + "; Ctrl-C stops") +
            "\n",
        kStderrWait);
  }

  // Asleep until a stop or a drop: an idle listen wakes for nothing. While drops go on, they
  // are reported at most once an interval.
  inbox.OnDrop([&progress] { progress.Update([](ListenState& p) { p.dropsUnreported = true; }); });
  std::uint64_t reported = 0;
  std::chrono::system_clock::time_point lostAt{};
  // Drops are reported at most once an interval: one seen before then waits for it.
  auto nextDropReport = Clock::now();
  bool dropsWaiting = false;
  for (;;) {
    std::vector<ConnectionEvent> events;
    bool stopping = false;
    const auto news = [&dropsWaiting](ListenState& p) {
      return p.stop || !p.events.empty() || (!dropsWaiting && p.dropsUnreported);
    };
    if (dropsWaiting) {
      progress.WaitUntil(nextDropReport, news);
    } else {
      progress.Wait(news);
    }
    progress.Update([&](ListenState& p) {
      events.swap(p.events);
      stopping = p.stop;
      if (p.dropsUnreported) {
        dropsWaiting = true;
        p.dropsUnreported = false;
      }
    });
    for (const ConnectionEvent& e : events) ReportEvent(e, server, lostAt);
    if (stopping) break;
    if (!dropsWaiting || Clock::now() < nextDropReport) continue;
    dropsWaiting = false;
    nextDropReport = Clock::now() + kDropReportInterval;
    const std::uint64_t dropped = inbox.Dropped();
    if (dropped != reported) ReportDrops(dropped, false);
    reported = dropped;
  }
  // The callbacks go first, so that nothing more comes in while the rest is written.
  const auto stopAt = Clock::now();
  removeAll();
  inbox.OnDrop(nullptr);
  return finish(kExitOk, stopAt + kDrainTime);
}

}  // namespace omninotify
