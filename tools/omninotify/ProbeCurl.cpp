/*
 * Sends one POST through libcurl and turns the way it ended into an outcome. ProbeServer sets up a
 * handle for a single transfer, runs it, and looks for an HTTP status before it looks at curl's
 * result code. Only without a status does the code decide, together with whether a connection was
 * ever made.
 */
#include <curl/curl.h>

#include <memory>

#include "Probe.h"
#include "UrlCredentials.h"

namespace omninotify {
namespace {

// Only the status matters: the first bytes of a body end the transfer.
std::size_t StopAtBody(char*, std::size_t, std::size_t, void*) {
  // Taking fewer bytes than offered makes curl abort with a write error; by then the status line
  // has been read.
  return 0;
}

}  // namespace

void InitProbes() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

ProbeResult ProbeServer(const std::string& url, long timeoutMs, long connectTimeoutMs,
                        const std::optional<std::string>& caFile) {
  ProbeResult probe;
  probe.timeoutMs = timeoutMs;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  // A header name with nothing after the colon tells curl to leave out the Content-Type it would
  // otherwise add to a POST.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type:"), &curl_slist_free_all);
  if (!handle || !headers) return probe;
  CURL* curl = handle.get();
  const std::string target = WithoutCredentials(url);
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, probe.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (caFile) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
    // Clears curl's default certificate directory, so that it does not add to what caFile names.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &StopAtBody);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  const CURLcode result = curl_easy_perform(curl);

  // Must come before the result code: an answer with a body ends in StopAtBody's write error and
  // still counts as Answered.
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
  // The connect time stays 0 until a connection is made. With a timeoutMs of 5000, a server that
  // connects after 30 ms and then says nothing gives Silent; one that never connects gives
  // NoConnection.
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
    // A CA file that cannot be loaded ends here too, not only a rejected certificate.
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

}  // namespace omninotify
