#include "Diagnosis.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ExitCodes.h"
#include "Probe.h"
#include "UrlCredentials.h"
#include "Waiting.h"
#include "ZORAscii.h"
#include "ZORSettings.h"

namespace omninotify {
namespace {

// The probe's own bound: it asks only whether anything answers, which a server that answers at
// all does at once; the full request timeout would make a failure take twice as long to explain.
constexpr long kProbeTimeoutMs = 2000;

// A setting in ms as the HTTP client reads it (at most INT_MAX).
long SettingMs(const char* name, long fallback) {
  return static_cast<long>(zor::settings::CountSetting(name, fallback, INT_MAX));
}

// The probe within its own bound, with the HTTP client's rules for TLS.
ProbeResult Probe(const std::string& url) {
  const long timeoutMs = std::min(kProbeTimeoutMs, RequestTimeoutMs());
  const long connectTimeoutMs =
      std::min(timeoutMs, SettingMs("ZOR_HTTP_CONNECT_TIMEOUT_MS", 10000));
  return ProbeServer(url, timeoutMs, connectTimeoutMs, zor::settings::TrustFile());
}

bool IsHttps(const std::string& url) {
  return zor::text::StartsWithNoCase(url, "https://");
}

// Why the trust file named by SSL_CERT_FILE cannot serve, or "" when it can or none is named.
std::string TrustFileProblem() {
  const std::optional<std::string> file = zor::settings::TrustFile();
  if (!file) return {};
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::u8path(*file);
  if (!std::filesystem::exists(path, ec)) {
    return "SSL_CERT_FILE names " + *file + ", which does not exist";
  }
  std::ifstream in(path, std::ios::binary);
  if (std::filesystem::is_directory(path, ec) || !in || in.peek() == EOF) {
    return "SSL_CERT_FILE names " + *file + ", which cannot be read as a PEM file";
  }
  return {};
}

// Why nothing answered, after a colon.
std::string Unanswered(const ProbeResult& probe) {
  const std::string within = " within " + Seconds(probe.timeoutMs);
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
      if (const std::optional<std::string> file = zor::settings::TrustFile()) {
        return "its TLS certificate is not trusted by the authorities in " + *file +
               " (SSL_CERT_FILE)";
      }
      return "its TLS certificate is not trusted by the system's store (SSL_CERT_FILE may name "
             "the authorities to trust)";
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
  if (r.serverURL.empty()) {
    *why = "no notification server URL resolves in on-premise mode: " + r.serverURLSource +
           "; set LumoraUrl, or pass -LumoraUrl URL or -Url URL";
    return true;
  }
  if (!zor::text::StartsWithNoCase(r.serverURL, "http://") && !IsHttps(r.serverURL)) {
    // Without a scheme a server may still answer the probe, which would hide the cause.
    *why = "the server URL " + Redacted(r.serverURL) + " (" + r.serverURLSource +
           ") does not begin with http:// or https://, which the module needs: write it as "
           "http://" +
           Redacted(r.serverURL) + " or https://...";
    return true;
  }
  return false;
}

std::vector<std::string> ServerURLProblems(const Resolution& r, bool withTrustFile) {
  std::vector<std::string> problems;
  std::string why;
  if (LacksServerURL(r, &why)) return problems;
  const std::string& url = r.serverURL;
  const std::size_t start = url.find("://") + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, authorityEnd - start);
  const std::string shown = Redacted(url);
  if (authority.find('@') != std::string::npos) {
    problems.push_back("the server URL " + shown +
                       " has user information (user@ or user:secret@), which the module refuses "
                       "and never sends as authentication");
  }
  const std::size_t query = url.find('?', start);
  const std::size_t fragment = url.find('#', start);
  if (query != std::string::npos && (fragment == std::string::npos || query < fragment)) {
    problems.push_back("the server URL " + shown +
                       " has a query (?...), which the module refuses: it appends its routes to "
                       "the path");
  }
  if (fragment != std::string::npos) {
    problems.push_back("the server URL " + shown +
                       " has a fragment (#...), which the module refuses");
  }
  if (withTrustFile && IsHttps(url)) {
    const std::string trust = TrustFileProblem();
    if (!trust.empty()) problems.push_back(trust + ": https connections will fail");
  }
  return problems;
}

namespace {

// The first thing the module refuses in the server URL, ahead of any probe: it refuses before
// sending anything, so whatever answers there says nothing of the failure.
std::optional<Failure> RefusedURL(const Resolution& r) {
  std::string why;
  if (LacksServerURL(r, &why)) return Failure{kExitNoServerUrl, why};
  // An unreadable trust file is the environment's fault, not the URL's: explained as a failure.
  const std::vector<std::string> problems = ServerURLProblems(r, false);
  if (problems.empty()) return std::nullopt;
  return Failure{kExitNoServerUrl, problems.front() +
                                       "; check the resolved values with "
                                       "`omninotify config`"};
}

}  // namespace

Failure ExplainRequestFailure(const Resolution& r, const std::string& requestURL,
                              std::chrono::milliseconds took) {
  if (std::optional<Failure> refused = RefusedURL(r)) return *refused;
  const std::string server = Redacted(r.serverURL);
  const std::string request = Redacted(requestURL);
  if (IsHttps(r.serverURL)) {
    const std::string trust = TrustFileProblem();
    if (!trust.empty()) return {kExitFailed, "no request to " + request + ": " + trust};
  }
  const long timeoutMs = RequestTimeoutMs();
  // A request that used up nearly all its time was not answered; checking again would only
  // wait once more.
  if (took.count() >= timeoutMs - timeoutMs / 10) {
    return {kExitFailed, "no answer from " + request + " within " + Seconds(timeoutMs) + " (" +
                             RequestTimeoutName() + "); " + ConfigHint(r)};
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

Failure ExplainConnectFailure(const Resolution& r, std::chrono::milliseconds took) {
  if (std::optional<Failure> refused = RefusedURL(r)) return *refused;
  const std::string server = Redacted(r.serverURL);
  if (IsHttps(r.serverURL)) {
    const std::string trust = TrustFileProblem();
    if (!trust.empty()) {
      return {kExitFailed,
              "could not connect to the notification server at " + server + ": " + trust};
    }
  }
  const long timeoutMs = ConnectTimeoutMs();
  if (took.count() >= timeoutMs - timeoutMs / 10) {
    return {kExitFailed, "no answer from the notification server at " + server + " within " +
                             Seconds(timeoutMs) + " (" + ConnectTimeoutName() + "); " +
                             ConfigHint(r)};
  }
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
