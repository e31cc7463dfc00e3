#include "Waiting.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

#include "Output.h"
#include "Platform.h"
#include "ZORSettings.h"

namespace omninotify {
namespace {

// The libraries' own defaults and names.
constexpr long kDefaultRequestMs = 30000;
constexpr long kDefaultRequestConnectMs = 10000;
constexpr long kDefaultConnectMs = 10000;
constexpr const char* kRequestVariable = "ZOR_HTTP_TIMEOUT_MS";
constexpr const char* kRequestConnectVariable = "ZOR_HTTP_CONNECT_TIMEOUT_MS";
constexpr const char* kConnectVariable = "QEM_NOTIF_CONNECT_TIMEOUT_MS";
constexpr std::chrono::seconds kNoteAfter{2};

bool gRequestTimeoutGiven = false;
bool gConnectTimeoutGiven = false;

long Milliseconds(double seconds) {
  return std::max(1L, static_cast<long>(std::ceil(seconds * 1000)));
}

long SettingMs(const char* name, long fallback, long maximum) {
  return static_cast<long>(zor::settings::CountSetting(name, fallback, maximum));
}

}  // namespace

void ApplyRequestTimeout(const std::optional<double>& seconds) {
  if (!seconds) return;
  const long ms = Milliseconds(*seconds);
  SetEnvironment(kRequestVariable, std::to_string(ms));
  if (SettingMs(kRequestConnectVariable, kDefaultRequestConnectMs, INT_MAX) > ms) {
    SetEnvironment(kRequestConnectVariable, std::to_string(ms));
  }
  gRequestTimeoutGiven = true;
}

void ApplyConnectTimeout(const std::optional<double>& seconds) {
  if (!seconds) return;
  SetEnvironment(kConnectVariable, std::to_string(Milliseconds(*seconds)));
  gConnectTimeoutGiven = true;
}

long RequestTimeoutMs() {
  return SettingMs(kRequestVariable, kDefaultRequestMs, INT_MAX);
}
const char* RequestTimeoutName() {
  return gRequestTimeoutGiven ? "--timeout" : kRequestVariable;
}
long ConnectTimeoutMs() {
  return SettingMs(kConnectVariable, kDefaultConnectMs, 86400000L);
}
const char* ConnectTimeoutName() {
  return gConnectTimeoutGiven ? "--timeout" : kConnectVariable;
}

std::string Seconds(long ms) {
  char text[32];
  if (ms % 1000 == 0) {
    std::snprintf(text, sizeof text, "%ld s", ms / 1000);
  } else if (ms < 10000) {
    std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ms) / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  }
  return text;
}

WaitNote::WaitNote(const char* command, const std::string& what, long boundMs,
                   const char* boundName) {
  if (!IsTerminal(stderr)) return;
  const std::string line =
      Printable(std::string("omninotify: ") + command + ": waiting for " + what + " (up to " +
                Seconds(boundMs) + ", " + boundName +
                (std::string(boundName) == "--timeout" ? ")" : "; --timeout sets it)")) +
      "\n";
  _Thread = std::thread([this, line] {
    zor::Lock hold(_Lock);
    const auto deadline = std::chrono::steady_clock::now() + kNoteAfter;
    if (hold.WaitUntil(_Done, deadline, [this]() ZOR_REQUIRES(_Lock) { return _Over; })) return;
    hold.Unlock();
    WriteWithin(stderr, line, std::chrono::milliseconds(200));
  });
}

WaitNote::~WaitNote() {
  if (!_Thread.joinable()) return;
  {
    zor::Lock hold(_Lock);
    _Over = true;
  }
  _Done.notify_all();
  _Thread.join();
}

}  // namespace omninotify
