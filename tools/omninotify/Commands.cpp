/*
 * Shared helpers for the commands: a scoped hold on the notifier, error lines on standard error,
 * and UTC timestamps.
 */
#include "Commands.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "Output.h"
#include "Platform.h"
#include "ZOROmniNotificationServices.h"

namespace omninotify {

NotifierHandle::NotifierHandle()
    : _pNotifier(ZOROmniNotificationServices::GetOmniNotifierInstance()) {}

NotifierHandle::~NotifierHandle() {
  // Null when the module gave no notifier; then there is nothing to give back.
  if (_pNotifier == nullptr) return;
  _pNotifier->Release();
  // Destroying any services object releases the process-wide notifier.
  ZOROmniNotificationServices services;
}

void PrintError(const char* command, const std::string& message) {
  PrintLine(stderr, std::string("omninotify: ") + command + ": " + message);
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          time - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  const std::tm utc = UtcTime(seconds);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime leaves 19 characters for a four-digit year, so the fraction is written from there,
  // padded to three digits: 7 ms ends the text in ".007Z".
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

}  // namespace omninotify
