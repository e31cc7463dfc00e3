#include "Diagnosis.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "ExitCodes.h"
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

// What one empty POST to the server URL met.
struct ProbeResult {
  enum class Outcome {
    Answered,      // an HTTP answer, whatever its status
    Refused,       // the connection was refused, or the host is unreachable
    NoHost,        // the host name does not resolve
    NoConnection,  // no connection within the probe's time
    Silent,        // a connection, then no answer within the probe's time
    Closed,        // a connection, closed or garbled without an HTTP answer
    TlsUntrusted,  // the TLS peer's certificate is not trusted
    TlsFailed,     // the TLS handshake failed otherwise
    NotHttp,       // not an http or https URL
  };
  Outcome outcome = Outcome::Refused;
  long status = 0;     // with Answered
  long timeoutMs = 0;  // how long it waited at most
};

// Only the status matters: the first bytes of a body end the transfer.
std::size_t StopAtBody(char*, std::size_t, std::size_t, void*) {
  return 0;
}

// Posts an empty body to `url` with the HTTP client's rules for TLS, within a short time of its
// own. The body is empty so that no service can take the probe for a request, and credentials
// in the URL are not sent: libcurl would send them as Basic authentication.
ProbeResult ProbeServer(const std::string& url) {
  ProbeResult probe;
  probe.timeoutMs = std::min(kProbeTimeoutMs, HttpTimeoutMs());
  const long connectTimeoutMs = std::min(
      probe.timeoutMs, SettingMs("ZOR_HTTP_CONNECT_TIMEOUT_MS", kDefaultHttpConnectTimeoutMs));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type:"), &curl_slist_free_all);
  if (!handle || !headers) return probe;
  CURL* curl = handle.get();
  const std::string target = WithoutCredentials(url);
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, probe.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::optional<std::string> caFile = zor::settings::EnvironmentValue("SSL_CERT_FILE");
  if (caFile && !caFile->empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &StopAtBody);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  const CURLcode result = curl_easy_perform(curl);

  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
    probe.outcome = ProbeResult::Outcome::Answered;
    probe.status = status;
    return probe;
  }
  curl_off_t connectedAfter = 0;
  if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectedAfter) != CURLE_OK) {
    connectedAfter = 0;
  }
  const bool connected = connectedAfter > 0;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      probe.outcome = ProbeResult::Outcome::NoHost;
      break;
    case CURLE_COULDNT_CONNECT:
      probe.outcome = ProbeResult::Outcome::Refused;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      probe.outcome = connected ? ProbeResult::Outcome::Silent : ProbeResult::Outcome::NoConnection;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      probe.outcome = ProbeResult::Outcome::TlsUntrusted;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      probe.outcome = ProbeResult::Outcome::TlsFailed;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      probe.outcome = ProbeResult::Outcome::NotHttp;
      break;
    default:
      probe.outcome = connected ? ProbeResult::Outcome::Closed : ProbeResult::Outcome::Refused;
      break;
  }
  return probe;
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
  const ProbeResult probe = ProbeServer(r.serverURL);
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
  const ProbeResult probe = ProbeServer(r.serverURL);
  if (probe.outcome != ProbeResult::Outcome::Answered) {
    return {kExitFailed, "could not connect to the notification server at " + server + ": " +
                             Unanswered(probe) + "; " + ConfigHint(r)};
  }
  return {kExitFailed, "the server at " + server + " answers HTTP (" +
                           std::to_string(probe.status) +
                           ") but did not accept the notification connection; " + ConfigHint(r)};
}

}  // namespace omninotify
