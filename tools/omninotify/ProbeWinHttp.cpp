// The probe on WinHTTP, the stack the module's own requests use on Windows, with the system's
// trust store and proxy settings. WinHTTP cannot be told to trust a CA file: a server whose CA
// only SSL_CERT_FILE names shows as untrusted here. The wait is bounded by a watchdog as well,
// since WinHTTP's own timeouts are not honoured everywhere (wine ignores them for a server that
// accepts and never answers); a probe left behind then ends with the process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

#include <ZORMutex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "Probe.h"
#include "UrlCredentials.h"
#include "ZORWideText.h"

namespace omninotify {
namespace {

// Closes a WinHTTP handle when it goes.
struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What the probe's thread hands back to the waiting one.
struct Shared {
  zor::Mutex mu;
  std::condition_variable done;
  bool finished ZOR_GUARDED_BY(mu) = false;
  ProbeResult result ZOR_GUARDED_BY(mu);
  std::atomic<bool> connected{false};  // set by the status callback
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && context != 0) {
    reinterpret_cast<Shared*>(context)->connected = true;
  }
}

ProbeResult::Outcome OutcomeOf(DWORD error, bool connected) {
  using Outcome = ProbeResult::Outcome;
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Outcome::NoHost;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Outcome::Refused;
    case ERROR_WINHTTP_TIMEOUT:
      return connected ? Outcome::Silent : Outcome::NoConnection;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return Outcome::TlsUntrusted;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return Outcome::TlsFailed;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return Outcome::NotHttp;
    default:
      return connected ? Outcome::Closed : Outcome::Refused;
  }
}

ProbeResult Run(const std::wstring& url, long timeoutMs, long connectTimeoutMs, Shared& shared) {
  ProbeResult probe;
  probe.timeoutMs = timeoutMs;
  auto fail = [&](DWORD error) {
    probe.outcome = OutcomeOf(error, shared.connected);
    return probe;
  };

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    probe.outcome = ProbeResult::Outcome::NotHttp;
    return probe;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Handle session(WinHttpOpen(L"omninotify", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(GetLastError());
  const int connectMs = static_cast<int>(connectTimeoutMs);
  const int totalMs = static_cast<int>(timeoutMs);
  WinHttpSetTimeouts(session.get(), connectMs, connectMs, totalMs, totalMs);
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(GetLastError());
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return fail(GetLastError());
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&shared);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(request.get(), &OnStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return fail(GetLastError());
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(GetLastError());
  }
  probe.outcome = ProbeResult::Outcome::Answered;
  probe.status = static_cast<long>(status);
  return probe;
}

}  // namespace

void InitProbes() {}

ProbeResult ProbeServer(const std::string& url, long timeoutMs, long connectTimeoutMs,
                        const std::optional<std::string>& caFile) {
  (void)caFile;  // WinHTTP trusts the system's store only (above)
  auto shared = std::make_shared<Shared>();
  const std::wstring target = zor::text::WideFromUtf8(WithoutCredentials(url));
  std::thread([shared, target, timeoutMs, connectTimeoutMs] {
    const ProbeResult result = Run(target, timeoutMs, connectTimeoutMs, *shared);
    zor::Lock hold(shared->mu);
    shared->result = result;
    shared->finished = true;
    shared->done.notify_all();
  }).detach();

  // WinHTTP's own timeouts, and a little for the system to report them.
  const auto bound = std::chrono::milliseconds(timeoutMs + 500);
  zor::Lock hold(shared->mu);
  if (hold.WaitFor(shared->done, bound,
                   [&]() ZOR_NO_THREAD_SAFETY_ANALYSIS { return shared->finished; })) {
    return shared->result;
  }
  ProbeResult late;
  late.timeoutMs = timeoutMs;
  late.outcome =
      shared->connected ? ProbeResult::Outcome::Silent : ProbeResult::Outcome::NoConnection;
  return late;
}

}  // namespace omninotify
