// omninotify demo: the whole road on this machine. The development server runs in this
// process; the module is pointed at it through its ordinary configuration, and the demo goes
// through register, subscribe, publish, delivery, unsubscribe and unregister as a host would.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Commands.h"
#include "DevServer.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "NotificationInbox.h"
#include "Output.h"
#include "Resolution.h"
#include "UrlCredentials.h"
#include "ZORSettings.h"
#include "system/ZORListValZORString.h"

namespace omninotify {
namespace {

using Clock = std::chrono::steady_clock;
// Used only when the first resolution finds no user; a user the session already names is kept.
constexpr const char* kDemoUser = "omninotify-demo-user";

void SetVariable(const char* name, const char* value) {
  zor::settings::SetEnvironmentValue(name, std::string(value));
}

void UnsetVariable(const char* name) {
  zor::settings::SetEnvironmentValue(name, std::nullopt);
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The format attribute sits on a separate declaration because GCC rejects it in this position on a
// definition. It has the compiler check the arguments from the second on against the format.
void Step(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// One line on standard output; the key, the token and the payloads come from outside.
void Step(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A length of 23 gives a 23-character string, and the second pass is allowed 24 bytes: the last
  // is the terminating null, which falls on the string's own. A formatting error (negative length)
  // leaves an empty line.
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  PrintLine(stdout, line);
}

// What the demo has done so far, for the steps that follow and the verdict.
struct DemoRun {
  explicit DemoRun(const DemoOptions& given) : options(given) {}

  // A reference, so the caller's options must outlive the run.
  const DemoOptions& options;
  zor::devserver::DevServer server;
  Resolution resolution;
  // Kept after the first publish so that Unsubscribe can send the very same request again.
  zor::devserver::PublishRequest publish;
  Clock::time_point published;
  Notification arrived;
  bool received = false;
  bool unsubscribed = false;
  std::size_t afterwards = 0;  // clients the publish after unsubscribing reached
  bool closed = false;
};

bool StartServer(DemoRun& run) {
  zor::devserver::ServerOptions serverOptions;
  serverOptions.verbose = run.options.verbose;
  std::string error;
  if (!run.server.Start(serverOptions, &error)) {
    PrintError("demo", "the local notification server did not start: " + error);
    return false;
  }
  return true;
}

// On-premise mode, pointed at the local server, with a user if the session names none.
void PointTheModuleAtTheServer(DemoRun& run) {
  const std::string base = run.server.BaseUrl();
  // Must precede ResolveEndpoints: in cloud mode the server URL comes from ZORRTCServer, and
  // LumoraUrl would not lead to the local server.
  UnsetVariable("Cloud");
  SetVariable("LumoraUrl", base.c_str());
  run.resolution = ResolveEndpoints();
  if (run.resolution.user.empty()) {
    SetVariable("ZOR_USER_ID", kDemoUser);
    // The resolution is a snapshot, so it is taken again after the user is set; otherwise the
    // steps below would print an empty user.
    run.resolution = ResolveEndpoints();
  }
  const Resolution& resolution = run.resolution;
  Step("Local notification server on %s", base.c_str());
  Step("The module resolves: mode %s, server URL %s, user %s, platform %s", resolution.mode.c_str(),
       Redacted(resolution.serverURL).c_str(), resolution.user.c_str(),
       resolution.platformID.c_str());
}

bool Register(DemoRun& run, NotifierHandle& notifier) {
  const auto registerStart = Clock::now();
  if (notifier->RegisterCallback(run.options.key.c_str(), &NotificationInbox::OnNotification) !=
      0) {
    // The elapsed time decides the explanation: a connect that used at least nine tenths of its
    // limit (9000 of 10000 ms, say) is reported as a timeout, a quicker failure is followed by a
    // probe of the server.
    const Failure failure = ExplainConnectFailure(
        run.resolution,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - registerStart));
    PrintError("demo", failure.message);
    return false;
  }
  Step("1. Registered a callback for \"%s\": connected in %.1f ms", run.options.key.c_str(),
       Milliseconds(Clock::now() - registerStart));
  return true;
}

bool Subscribe(DemoRun& run, NotifierHandle& notifier) {
  const Resolution& resolution = run.resolution;
  const auto subscribeStart = Clock::now();
  // The empty list stands for the current user, the one step 2 prints from the resolution.
  if (notifier->Subscribe(run.options.token.c_str(), ZORListValZORString()) != S_OK) {
    PrintError("demo",
               "subscribing failed: " +
                   ExplainRequestFailure(resolution, resolution.RequestURL(),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::now() - subscribeStart))
                       .message);
    return false;
  }
  Step("2. Subscribed %s to token \"%s\"", resolution.user.c_str(), run.options.token.c_str());
  return true;
}

// Publishes for the token and waits for the notification to reach the callback.
void PublishAndReceive(DemoRun& run) {
  const DemoOptions& options = run.options;
  run.publish.key = options.key;
  run.publish.payload = options.payload;
  run.publish.token = options.token;
  // Taken before Publish, since the callback may run before Publish returns; the delay shown thus
  // includes the server's sending.
  run.published = Clock::now();
  const std::size_t delivered = run.server.Publish(run.publish);
  Step("3. Published a notification for the token: the server sends it to %s client(s)",
       std::to_string(delivered).c_str());

  // Counted from the moment of publishing, so time spent inside Publish is part of the timeout.
  // The cast keeps fractions: 0.5 s becomes 500 ms.
  const auto deadline = run.published + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(options.timeoutSeconds));
  // When the server reached no client there is nothing to wait for, and the wait is skipped.
  run.received = delivered > 0 && NotificationInbox::Instance().WaitPop(run.arrived, deadline);
  if (run.received) {
    Step("4. It arrived after %.2f ms: key \"%s\", payload %s",
         Milliseconds(run.arrived.received - run.published), run.arrived.key.c_str(),
         run.arrived.payload.c_str());
  } else {
    Step("4. Nothing arrived within %.1f s", options.timeoutSeconds);
  }
}

void Unsubscribe(DemoRun& run, NotifierHandle& notifier) {
  run.unsubscribed =
      notifier->Unsubscribe(run.options.token.c_str(), ZORListValZORString()) == S_OK;
  // The same request must now reach nobody, so 0 is the good result. It is also 0 when
  // unsubscribing failed, which is why Verdict looks at unsubscribed first.
  run.afterwards = run.unsubscribed ? run.server.Publish(run.publish) : 0;
  if (run.unsubscribed) {
    Step("5. Unsubscribed; publishing again reaches %s client(s)",
         std::to_string(run.afterwards).c_str());
  } else {
    Step("5. Unsubscribing failed");
  }
}

// Whether every step did what it should; what did not, on standard error.
int Verdict(const DemoRun& run) {
  const DemoOptions& options = run.options;
  // received is tested first because arrived holds nothing meaningful without it.
  const bool intact =
      run.received && run.arrived.key == options.key && run.arrived.payload == options.payload;
  if (!intact) {
    PrintError("demo", run.received ? "the notification arrived altered"
                                    : "the notification did not arrive");
    return kExitFailed;
  }
  if (!run.unsubscribed || run.afterwards != 0 || !run.closed) {
    // Tested in the order of the steps, so the earliest failure is the one named.
    PrintError("demo", !run.unsubscribed     ? "unsubscribing failed"
                       : run.afterwards != 0 ? "the subscription outlived unsubscribing"
                                             : "the connection stayed open without callbacks");
    return kExitFailed;
  }
  Step("Done: the notification went from the server to the callback in %.2f ms.",
       Milliseconds(run.arrived.received - run.published));
  return kExitOk;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  // Declared before the notifier and the guard below, hence destroyed after them: the server is
  // still there while the callback is removed and the notifier released, on early returns too.
  DemoRun run(options);
  if (!StartServer(run)) return kExitFailed;
  PointTheModuleAtTheServer(run);

  NotifierHandle notifier;
  if (!notifier) {
    PrintError("demo", "the module gave no notifier");
    return kExitFailed;
  }
  if (!Register(run, notifier)) return kExitFailed;
  // Removes the callback on every way out from here, including a failed Subscribe. The done flag
  // lets the explicit call below and the destructor both run it while UnregisterCallback is called
  // once.
  struct Unregister {
    NotifierHandle& notifier;
    const std::string& key;
    bool done = false;
    void operator()() {
      if (!done) notifier->UnregisterCallback(key.c_str());
      done = true;
    }
    ~Unregister() { (*this)(); }
  } unregister{notifier, options.key};
  if (!Subscribe(run, notifier)) return kExitFailed;
  PublishAndReceive(run);
  Unsubscribe(run, notifier);

  // Called by hand rather than left to the destructor, because the check that follows needs the
  // callback gone while the server still runs.
  unregister();
  // The module closes its connection in its own time, so up to five seconds are allowed for the
  // client count to fall to 0; Verdict counts a connection still open then as a failure.
  run.closed = run.server.WaitForClients(0, std::chrono::seconds(5));
  Step("6. Removed the callback; %s",
       run.closed ? "the module closed its connection" : "the connection is still open");
  return Verdict(run);
}

}  // namespace omninotify
