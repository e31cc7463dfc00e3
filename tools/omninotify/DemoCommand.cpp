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

void Step(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// One line on standard output; the key, the token and the payloads come from outside.
void Step(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  PrintLine(stdout, line);
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  zor::devserver::DevServer server;
  zor::devserver::ServerOptions serverOptions;
  serverOptions.verbose = options.verbose;
  std::string error;
  if (!server.Start(serverOptions, &error)) {
    PrintError("demo", "the local notification server did not start: " + error);
    return kExitFailed;
  }
  const std::string base = server.BaseUrl();

  // On-premise mode, pointed at the local server, with a user if the session names none.
  UnsetVariable("Cloud");
  SetVariable("LumoraUrl", base.c_str());
  Resolution resolution = ResolveEndpoints();
  if (resolution.user.empty()) {
    SetVariable("ZOR_USER_ID", kDemoUser);
    resolution = ResolveEndpoints();
  }
  Step("Local notification server on %s", base.c_str());
  Step("The module resolves: mode %s, server URL %s, user %s, platform %s", resolution.mode.c_str(),
       Redacted(resolution.serverURL).c_str(), resolution.user.c_str(),
       resolution.platformID.c_str());

  NotifierHandle notifier;
  if (!notifier) {
    PrintError("demo", "the module gave no notifier");
    return kExitFailed;
  }

  const auto registerStart = Clock::now();
  if (notifier->RegisterCallback(options.key.c_str(), &NotificationInbox::OnNotification) != 0) {
    const Failure failure = ExplainConnectFailure(
        resolution,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - registerStart));
    PrintError("demo", failure.message);
    return kExitFailed;
  }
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
  Step("1. Registered a callback for \"%s\": connected in %.1f ms", options.key.c_str(),
       Milliseconds(Clock::now() - registerStart));

  const auto subscribeStart = Clock::now();
  if (notifier->Subscribe(options.token.c_str(), ZORListValZORString()) != S_OK) {
    PrintError("demo",
               "subscribing failed: " +
                   ExplainRequestFailure(resolution, resolution.RequestURL(),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::now() - subscribeStart))
                       .message);
    return kExitFailed;
  }
  Step("2. Subscribed %s to token \"%s\"", resolution.user.c_str(), options.token.c_str());

  zor::devserver::PublishRequest publish;
  publish.key = options.key;
  publish.payload = options.payload;
  publish.token = options.token;
  const auto published = Clock::now();
  const std::size_t delivered = server.Publish(publish);
  Step("3. Published a notification for the token: the server sends it to %s client(s)",
       std::to_string(delivered).c_str());

  Notification arrived;
  const auto deadline = published + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.timeoutSeconds));
  const bool received = delivered > 0 && NotificationInbox::Instance().WaitPop(arrived, deadline);
  if (received) {
    Step("4. It arrived after %.2f ms: key \"%s\", payload %s",
         Milliseconds(arrived.received - published), arrived.key.c_str(), arrived.payload.c_str());
  } else {
    Step("4. Nothing arrived within %.1f s", options.timeoutSeconds);
  }

  const bool unsubscribed =
      notifier->Unsubscribe(options.token.c_str(), ZORListValZORString()) == S_OK;
  const std::size_t afterwards = unsubscribed ? server.Publish(publish) : 0;
  if (unsubscribed) {
    Step("5. Unsubscribed; publishing again reaches %s client(s)",
         std::to_string(afterwards).c_str());
  } else {
    Step("5. Unsubscribing failed");
  }

  unregister();
  const bool closed = server.WaitForClients(0, std::chrono::seconds(5));
  Step("6. Removed the callback; %s",
       closed ? "the module closed its connection" : "the connection is still open");

  const bool intact = received && arrived.key == options.key && arrived.payload == options.payload;
  if (!intact) {
    PrintError("demo",
               received ? "the notification arrived altered" : "the notification did not arrive");
    return kExitFailed;
  }
  if (!unsubscribed || afterwards != 0 || !closed) {
    PrintError("demo", !unsubscribed     ? "unsubscribing failed"
                       : afterwards != 0 ? "the subscription outlived unsubscribing"
                                         : "the connection stayed open without callbacks");
    return kExitFailed;
  }
  Step("Done: the notification went from the server to the callback in %.2f ms.",
       Milliseconds(arrived.received - published));
  return kExitOk;
}

}  // namespace omninotify
