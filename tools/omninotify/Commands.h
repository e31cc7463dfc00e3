// The commands of omninotify. Each returns the process's exit code (ExitCodes.h) and writes its
// explanation of a failure as one line on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZORIOmniNotification.h"

namespace omninotify {

struct ListenOptions {
  std::vector<std::string> keys;
  bool json = false;
  bool quiet = false;                    // no lines about the connection on standard error
  std::uint64_t count = 0;               // stop after this many notifications; 0: never
  std::optional<double> timeoutSeconds;  // the connect's bound
};

struct SubscribeOptions {
  bool subscribe = true;  // false: unsubscribe
  std::string token;
  std::vector<std::string> users;  // empty: the current user
  std::optional<double> timeoutSeconds;
};

struct PublishOptions {
  std::string key;
  std::string payload;  // "-": standard input
  std::vector<std::string> users;
  std::optional<std::string> token;
  std::optional<double> timeoutSeconds;
};

struct DemoOptions {
  std::string key = "omninotify.demo";
  std::string token = "omninotify-demo";
  std::string payload = "{\"message\":\"hello from the local notification server\"}";
  double timeoutSeconds = 10;
  bool verbose = false;
};

struct ConfigOptions {
  bool json = false;
};

int RunListen(const ListenOptions& options);
int RunSubscribe(const SubscribeOptions& options);
int RunPublish(const PublishOptions& options);
int RunDemo(const DemoOptions& options);
int RunConfig(const ConfigOptions& options);

// The process-wide notifier from the module's access point, held for one command. Releasing it
// also gives up the module's own reference (by destroying a ZOROmniNotificationServices), as a
// host does when it is done with notifications, so nothing of the notifier outlives the command.
class NotifierHandle {
 public:
  NotifierHandle();
  ~NotifierHandle();
  NotifierHandle(const NotifierHandle&) = delete;
  NotifierHandle& operator=(const NotifierHandle&) = delete;

  ZORIOmniNotification* operator->() const { return _pNotifier; }
  explicit operator bool() const { return _pNotifier != nullptr; }

 private:
  ZORIOmniNotification* _pNotifier;
};

// "omninotify: <command>: <message>" on standard error, made printable.
void PrintError(const char* command, const std::string& message);

// Time of day in UTC with milliseconds, ISO 8601: "2024-05-01T12:34:56.789Z".
std::string FormatTime(std::chrono::system_clock::time_point time);

}  // namespace omninotify
