// omninotify subscribe|unsubscribe TOKEN [USER...]: one subscription request through the module.
#include <chrono>
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "Output.h"
#include "Resolution.h"
#include "UrlCredentials.h"
#include "Waiting.h"
#include "system/ZORListValZORString.h"
#include "system/ZORString.h"

namespace omninotify {

int RunSubscribe(const SubscribeOptions& options) {
  const char* command = options.subscribe ? "subscribe" : "unsubscribe";
  ApplyRequestTimeout(options.timeoutSeconds);
  // Resolved as the notifier will resolve it, to name the endpoint and to explain a failure.
  const Resolution resolution = ResolveEndpoints();
  NotifierHandle notifier;
  if (!notifier) {
    PrintError(command, "the module gave no notifier");
    return kExitFailed;
  }

  ZORListValZORString users;
  for (const std::string& user : options.users) users.Append(ZORString(user.c_str()));
  const auto start = std::chrono::steady_clock::now();
  HRESULT result = E_FAIL;
  {
    const WaitNote note(command, "an answer from " + Redacted(resolution.RequestURL()),
                        RequestTimeoutMs(), RequestTimeoutName());
    // The module prints its own trace line with the server's answer on success.
    result = options.subscribe ? notifier->Subscribe(options.token.c_str(), users)
                               : notifier->Unsubscribe(options.token.c_str(), users);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  if (result == S_OK) {
    std::string who;
    for (const std::string& user : options.users) who += (who.empty() ? "" : ", ") + user;
    if (who.empty()) who = "the current user (" + resolution.user + ")";
    PrintLine(stdout, std::string(options.subscribe ? "subscribed " : "unsubscribed ") + who +
                          (options.subscribe ? " to" : " from") + " token \"" + options.token +
                          "\" at " + Redacted(resolution.RequestURL()));
    return kExitOk;
  }
  const Failure failure = ExplainRequestFailure(resolution, resolution.RequestURL(), took);
  PrintError(command, failure.message);
  return failure.exitCode;
}

}  // namespace omninotify
