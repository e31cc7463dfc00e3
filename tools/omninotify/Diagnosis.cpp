#include "Diagnosis.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ExitCodes.h"
#include "http/ZORHttpClient.h"

namespace omninotify {
namespace {

constexpr long kDefaultHttpTimeoutMs = 30000;  // the HTTP client's own default

// ZOR_HTTP_TIMEOUT_MS as the HTTP client reads it: decimal digits from 1 to INT_MAX.
long HttpTimeoutMs() {
  const char* text = std::getenv("ZOR_HTTP_TIMEOUT_MS");
  if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) {
    return kDefaultHttpTimeoutMs;
  }
  const long long value = std::strtoll(text, nullptr, 10);
  return value >= 1 && value <= INT_MAX ? static_cast<long>(value) : kDefaultHttpTimeoutMs;
}

// Posts an empty body to `url`: the HTTP status of any answer, 0 when nothing answered (no
// connection, a TLS peer that is not trusted, a timeout). The body is empty so that no service
// can take the check for a request.
int HttpStatusAt(const std::string& url) {
  ZORHttpClient client(nullptr, 1, 0);
  int status = 0;
  char* response = nullptr;
  int length = 0;
  client.Post(url.c_str(), 1, "", 0, ZORHttpFormat_None, &status, &response, &length);
  delete[] response;
  return status;
}

std::string ConfigHint() {
  return "check the resolved values with `omninotify config`";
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
  const long timeoutMs = HttpTimeoutMs();
  // A request that used up nearly all its time was not answered; checking again would only
  // wait as long once more.
  if (took.count() >= timeoutMs - timeoutMs / 10) {
    return {kExitFailed, "no answer from " + r.RequestURL() + " within " +
                             std::to_string(timeoutMs) + " ms (ZOR_HTTP_TIMEOUT_MS); " +
                             ConfigHint()};
  }
  const int status = HttpStatusAt(r.serverURL);
  if (status == 0) {
    return {kExitFailed, "no answer from " + r.RequestURL() +
                             ": nothing accepts connections there, or its TLS certificate is "
                             "not trusted (SSL_CERT_FILE); " +
                             ConfigHint()};
  }
  return {kExitFailed, "the server at " + r.serverURL + " answers (HTTP " + std::to_string(status) +
                           ") but refused the request to " + r.RequestURL() + "; " + ConfigHint()};
}

Failure ExplainConnectFailure(const Resolution& r) {
  std::string why;
  if (LacksServerURL(r, &why)) return {kExitNoServerUrl, why};
  const int status = HttpStatusAt(r.serverURL);
  if (status == 0) {
    return {kExitFailed, "could not connect to the notification server at " + r.serverURL +
                             ": nothing accepts connections there, or its TLS certificate is "
                             "not trusted (SSL_CERT_FILE); " +
                             ConfigHint()};
  }
  return {kExitFailed, "the server at " + r.serverURL + " answers HTTP (" + std::to_string(status) +
                           ") but did not accept the notification connection; " + ConfigHint()};
}

}  // namespace omninotify
