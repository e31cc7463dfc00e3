#include "Diagnosis.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "ExitCodes.h"
#include "Probe.h"
#include "UrlCredentials.h"
#include "ZORSettings.h"

namespace omninotify {
namespace {

// The HTTP client's own defaults.
constexpr long kDefaultHttpTimeoutMs = 30000;
constexpr long kDefaultHttpConnectTimeoutMs = 10000;
// The probe's own bound: it asks only whether anything answers, which a server that answers at
// all does at once; the full request timeout would make a failure take twice as long to explain.
constexpr long kProbeTimeoutMs = 2000;

// A setting in ms as the HTTP client reads it (at most INT_MAX).
long SettingMs(const char* name, long fallback) {
  return static_cast<long>(zor::settings::CountSetting(name, fallback, INT_MAX));
}

long HttpTimeoutMs() {
  return SettingMs("ZOR_HTTP_TIMEOUT_MS", kDefaultHttpTimeoutMs);
}

// The probe within its own bound, with the HTTP client's rules for TLS.
ProbeResult Probe(const std::string& url) {
  const long timeoutMs = std::min(kProbeTimeoutMs, HttpTimeoutMs());
  const long connectTimeoutMs =
      std::min(timeoutMs, SettingMs("ZOR_HTTP_CONNECT_TIMEOUT_MS", kDefaultHttpConnectTimeoutMs));
  std::optional<std::string> caFile = zor::settings::EnvironmentValue("SSL_CERT_FILE");
  if (caFile && caFile->empty()) caFile.reset();
  return ProbeServer(url, timeoutMs, connectTimeoutMs, caFile);
}

// Why nothing answered, after a colon.
std::string Unanswered(const ProbeResult& probe) {
  const std::string within = " within " + std::to_string(probe.timeoutMs) + " ms";
  switch (probe.outcome) {
    case ProbeResult::Outcome::NoHost:
      return "its host name does not resolve";
    case ProbeResult::Outcome::NoConnection:
      return "no connection" + within + " (a host that is down, or a firewall that drops it)";
    case ProbeResult::Outcome::Silent:
      return "something accepts connections there but did not answer HTTP" + within;
    case ProbeResult::Outcome::Closed:
      return "something accepts connections there but closed them without an HTTP answer";
    case ProbeResult::Outcome::TlsUntrusted:
      return "its TLS certificate is not trusted (SSL_CERT_FILE names the authorities to trust)";
    case ProbeResult::Outcome::TlsFailed:
      return "the TLS handshake failed (is it a TLS server?)";
    case ProbeResult::Outcome::NotHttp:
      return "it is not an http or https URL";
    case ProbeResult::Outcome::Refused:
    case ProbeResult::Outcome::Answered:
      break;
  }
  return "nothing accepts connections there (refused, or the host is unreachable)";
}

// The end of every explanation. A password in the server URL is shown as "***"; it has no place
// there whatever the server makes of it.
std::string ConfigHint(const Resolution& r) {
  return std::string(HasPassword(r.serverURL)
                         ? "the server URL carries credentials, which it should not: remove them; "
                         : "") +
         "check the resolved values with `omninotify config`";
}

}  // namespace

bool LacksServerURL(const Resolution& r, std::string* why) {
  if (r.cloud) {
    // The module builds "https://" + host + ":443" whether or not there is a host.
    if (r.serverURL != "https://:443") return false;
    *why =
        "cloud mode (Cloud=1) but ZORRTCServer gives no host, so the server URL is "
        "https://:443; set ZORRTCServer, or unset Cloud for on-premise mode";
    return true;
  }
  if (!r.serverURL.empty()) return false;
  *why = "no notification server URL resolves in on-premise mode: " + r.serverURLSource +
         "; set LumoraUrl, or pass -LumoraUrl URL or -Url URL";
  return true;
}

Failure ExplainRequestFailure(const Resolution& r, std::chrono::milliseconds took) {
  std::string why;
  if (LacksServerURL(r, &why)) return {kExitNoServerUrl, why};
  const std::string server = Redacted(r.serverURL);
  const std::string request = Redacted(r.RequestURL());
  const long timeoutMs = HttpTimeoutMs();
  // A request that used up nearly all its time was not answered; checking again would only
  // wait once more.
  if (took.count() >= timeoutMs - timeoutMs / 10) {
    return {kExitFailed, "no answer from " + request + " within " + std::to_string(timeoutMs) +
                             " ms (ZOR_HTTP_TIMEOUT_MS); " + ConfigHint(r)};
  }
  const ProbeResult probe = Probe(r.serverURL);
  if (probe.outcome != ProbeResult::Outcome::Answered) {
    return {kExitFailed,
            "no answer from " + request + ": " + Unanswered(probe) + "; " + ConfigHint(r)};
  }
  return {kExitFailed, "the server at " + server + " answers (HTTP " +
                           std::to_string(probe.status) + ") but refused the request to " +
                           request + "; " + ConfigHint(r)};
}

Failure ExplainConnectFailure(const Resolution& r) {
  std::string why;
  if (LacksServerURL(r, &why)) return {kExitNoServerUrl, why};
  const std::string server = Redacted(r.serverURL);
  const ProbeResult probe = Probe(r.serverURL);
  if (probe.outcome != ProbeResult::Outcome::Answered) {
    return {kExitFailed, "could not connect to the notification server at " + server + ": " +
                             Unanswered(probe) + "; " + ConfigHint(r)};
  }
  return {kExitFailed, "the server at " + server + " answers HTTP (" +
                           std::to_string(probe.status) +
                           ") but did not accept the notification connection; " + ConfigHint(r)};
}

}  // namespace omninotify
