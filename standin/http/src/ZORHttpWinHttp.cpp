// The WinHTTP backend of ZORHttpBackend.h.
//
// One asynchronous session per proxy route serves every client of the process, so that
// connections are reused across clients. Each request is driven step by step from the caller's
// thread: start an operation, wait for its completion callback until the request's deadline. That
// wait is the client's own watchdog: WinHTTP's timeouts are set too, but only closing the handle is
// sure to end a request, and in asynchronous mode the handle can be closed from the waiting thread.
// What the callbacks touch lives in an Exchange that the handle keeps alive until WinHTTP says
// it is done with it (HANDLE_CLOSING), so a request ended by the deadline leaves nothing behind
// that a late callback could reach.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ZORAscii.h"
#include "ZORHttpBackend.h"
#include "ZORMutex.h"
#include "ZORProxy.h"
#include "ZORTlsTrust.h"
#include "ZORWideText.h"

namespace zor_http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "ZORHttpClient/1.0 WinHTTP";
constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kWriteChunk = 1024 * 1024;

// The route of a request (ZORProxy.h). A proxy is given to the session, not to each request,
// because that is where every WinHTTP takes it (wine ignores it on requests); the credentials
// go with each request.
using Route = zor::proxy::WinHttpRoute;

bool SameSession(const Route& a, const Route& b) {
  return a.access == b.access && a.proxy == b.proxy && a.bypass == b.bypass;
}

// One asynchronous session per route, made when first needed and kept for the life of the
// process (a client may still run on another thread while the process exits), so that
// connections are reused across clients. The routes of a process are few: the environment's
// proxy, the user's, or none.
constexpr std::size_t kMaxSessions = 16;

struct Sessions {
  zor::Mutex mutex;
  std::vector<std::pair<Route, HINTERNET>> open ZOR_GUARDED_BY(mutex);
};

Sessions& AllSessions() {
  static Sessions* sessions = new Sessions;  // never destroyed, as its sessions are not
  return *sessions;
}

HINTERNET OpenSession(const Route& route) {
  // No agent here: each request sends its client's own User-Agent line.
  auto session = static_cast<HINTERNET>(zor::proxy::OpenWinHttpSession(L"", route));
  if (session == nullptr) return nullptr;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  (void)WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  return session;
}

// The route's session, and whether the caller owns it (only when the cache is full).
HINTERNET SessionFor(const Route& route, bool& owned) {
  owned = false;
  Sessions& sessions = AllSessions();
  zor::Lock lock(sessions.mutex);
  for (const auto& [known, session] : sessions.open) {
    if (SameSession(known, route)) return session;
  }
  HINTERNET session = OpenSession(route);
  if (session == nullptr) return nullptr;
  if (sessions.open.size() >= kMaxSessions) {
    owned = true;
    return session;
  }
  Route key = route;  // the session's part: no credentials kept for the life of the process
  key.user.clear();
  key.password.clear();
  sessions.open.emplace_back(std::move(key), session);
  return session;
}

// The certificate check that the notification library's WinHTTP connection makes too
// (ZORTlsTrust.h), against the system's anchors or those of `caFile`, read for each request.
bool ServerCertificateTrusted(PCCERT_CONTEXT certificate, const std::string& host,
                              const std::optional<std::string>& caFile) {
  std::string why;
  std::unique_ptr<zor::tls::FileAnchors> anchors;
  if (caFile) {
    anchors = zor::tls::FileAnchors::Load(*caFile, why);
    if (anchors == nullptr) return false;
  }
  return zor::tls::ServerCertificateTrusted(certificate, host, anchors.get(), why);
}

// What one request's callbacks share with the thread that waits.
struct Exchange {
  std::atomic<int> references{1};
  zor::Mutex mutex;
  std::condition_variable changed;
  bool completed ZOR_GUARDED_BY(mutex) = false;  // the operation last started has ended
  DWORD error ZOR_GUARDED_BY(mutex) = 0;         // its error, 0 when it succeeded
  DWORD bytes ZOR_GUARDED_BY(mutex) = 0;  // what it counted: bytes available, read or written
  // The connection came up: the request may have reached the server.
  bool connected ZOR_GUARDED_BY(mutex) = false;
  // Owned here, not by the caller: an operation cut off by the deadline may still use them.
  std::vector<char> readBuffer;
  std::vector<char> writeBuffer;

  void Release() {
    if (references.fetch_sub(1) == 1) delete this;
  }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    exchange->Release();  // the handle's reference; nothing comes after this
    return;
  }
  zor::Lock lock(exchange->mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      exchange->connected = true;
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange->bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->bytes = infoLength;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      exchange->error = (result != nullptr && result->dwError != 0) ? result->dwError
                                                                    : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    default:
      return;
  }
  exchange->completed = true;
  exchange->changed.notify_all();
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET handle) : _Handle(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Reset(HINTERNET handle) {
    Close();
    _Handle = handle;
  }
  void Close() {
    if (_Handle != nullptr) WinHttpCloseHandle(_Handle);
    _Handle = nullptr;
  }
  HINTERNET get() const { return _Handle; }

 private:
  HINTERNET _Handle = nullptr;
};

// Bytes as wide characters one to one, so that header text goes out as the caller's bytes.
std::wstring Widened(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

struct Failure {
  Outcome outcome;
  bool reachedServer;  // false: nothing was sent
  DWORD error;
};

bool IsConnectError(DWORD error) {
  return error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
         error == ERROR_WINHTTP_TIMEOUT;
}

Outcome FromError(DWORD error) {
  return error == ERROR_NOT_ENOUGH_MEMORY ? Outcome::OutOfMemory : Outcome::TransportFailed;
}

// One attempt at a request, in steps; each step returns false with the failure filled in.
class Attempt {
 public:
  Attempt(const Request& request, Response& response)
      : _R(request), _Response(response), _Deadline(request.deadline) {}
  ~Attempt() {
    _Request.Close();
    _Connect.Close();
    if (_Exchange != nullptr) _Exchange->Release();
    if (_OwnedSession != nullptr) WinHttpCloseHandle(_OwnedSession);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // True on success; else false with what went wrong.
  bool Run(Failure& failure) {
    return Open(failure) && AttachExchange(failure) && SetOptions(failure) && AddHeaders(failure) &&
           SendHeaders(failure) && CheckServer(failure) && SendBody(failure) &&
           ReceiveHead(failure) && ReadBody(failure);
  }

 private:
  bool Open(Failure& failure);            // the route, the session and the request handle
  bool AttachExchange(Failure& failure);  // what the callbacks report to
  bool SetOptions(Failure& failure);      // timeouts, redirects, keep-alive, trust, proxy
  bool AddHeaders(Failure& failure);
  bool SendHeaders(Failure& failure);
  bool CheckServer(Failure& failure);  // before the body goes
  bool SendBody(Failure& failure);
  bool ReceiveHead(Failure& failure);  // the status, and the announced length against the limit
  bool ReadBody(Failure& failure);

  bool Fail(Failure& failure, Outcome outcome, DWORD error) {
    bool connected = true;
    if (_Exchange != nullptr) {
      zor::Lock lock(_Exchange->mutex);
      connected = _Exchange->connected;
    }
    failure = {outcome, _Opened && connected, error};
    return false;
  }
  void Arm() {
    zor::Lock lock(_Exchange->mutex);
    _Exchange->completed = false;
    _Exchange->error = 0;
    _Exchange->bytes = 0;
  }
  // Waits for the operation just started; the error, or ERROR_WINHTTP_TIMEOUT at the deadline.
  DWORD Await(DWORD& bytes) {
    zor::Lock lock(_Exchange->mutex);
    if (!lock.WaitUntil(_Exchange->changed, _Deadline,
                        [this]() ZOR_REQUIRES(_Exchange->mutex) { return _Exchange->completed; })) {
      return ERROR_WINHTTP_TIMEOUT;
    }
    bytes = _Exchange->bytes;
    return _Exchange->error;
  }
  DWORD Started(BOOL started, DWORD& bytes) {
    if (!started) return GetLastError();
    return Await(bytes);
  }

  const Request& _R;
  Response& _Response;
  Clock::time_point _Deadline;
  Route _Route;
  Handle _Connect;
  Handle _Request;
  Exchange* _Exchange = nullptr;
  HINTERNET _OwnedSession = nullptr;
  bool _Opened = false;
};

bool Attempt::Open(Failure& failure) {
  Route& route = _Route;
  std::string unusable;
  if (!zor::proxy::ChooseWinHttpRoute(_R.parts.tls ? "https" : "http", _R.parts.host, route,
                                      unusable))
    return Fail(failure, Outcome::TransportFailed, 0);
  bool owned = false;
  HINTERNET session = SessionFor(route, owned);
  if (session == nullptr) return Fail(failure, Outcome::TransportFailed, GetLastError());
  if (owned) _OwnedSession = session;

  std::wstring url = zor::text::WideFromUtf8(_R.url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.dwHostNameLength == 0 || (parts.nScheme == INTERNET_SCHEME_HTTPS) != _R.parts.tls) {
    return Fail(failure, Outcome::InvalidArgument, GetLastError());
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  _Connect.Reset(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (_Connect.get() == nullptr) return Fail(failure, Outcome::InvalidArgument, GetLastError());
  _Request.Reset(WinHttpOpenRequest(_Connect.get(), L"POST", target.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    _R.parts.tls ? WINHTTP_FLAG_SECURE : 0));
  if (_Request.get() == nullptr) return Fail(failure, Outcome::InvalidArgument, GetLastError());
  return true;
}

bool Attempt::AttachExchange(Failure& failure) {
  _Exchange = new (std::nothrow) Exchange;
  if (_Exchange == nullptr) return Fail(failure, Outcome::OutOfMemory, ERROR_NOT_ENOUGH_MEMORY);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(_Exchange);
  if (!WinHttpSetOption(_Request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return Fail(failure, Outcome::TransportFailed, GetLastError());
  }
  if (WinHttpSetStatusCallback(_Request.get(), &OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return Fail(failure, Outcome::TransportFailed, GetLastError());
  }
  // The handle's reference, released at HANDLE_CLOSING; no operation has started, so no
  // callback can have come before.
  _Exchange->references.fetch_add(1);
  return true;
}

bool Attempt::SetOptions(Failure& failure) {
  Route& route = _Route;
  const DWORD left = static_cast<DWORD>(std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(_Deadline - Clock::now()).count()));
  const DWORD connectMs = std::min<DWORD>(static_cast<DWORD>(_R.connectTimeoutMs), left);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | (_R.keepAlive ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
  if (!WinHttpSetTimeouts(_Request.get(), static_cast<int>(connectMs), static_cast<int>(connectMs),
                          static_cast<int>(left), static_cast<int>(left)) ||
      !WinHttpSetOption(_Request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
      !WinHttpSetOption(_Request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                        sizeof disabled)) {
    return Fail(failure, Outcome::TransportFailed, GetLastError());
  }
  if (_R.caFile && _R.parts.tls) {
    // Only the unknown issuer is let through WinHTTP's own check, and only so that our check
    // against the file's anchors can decide before the body goes; names, dates and usage are
    // still checked by WinHTTP as well.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(_Request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return Fail(failure, Outcome::TransportFailed, GetLastError());
    }
  }
  if (!route.user.empty() &&
      (!WinHttpSetOption(_Request.get(), WINHTTP_OPTION_PROXY_USERNAME, route.user.data(),
                         static_cast<DWORD>(route.user.size())) ||
       !WinHttpSetOption(_Request.get(), WINHTTP_OPTION_PROXY_PASSWORD, route.password.data(),
                         static_cast<DWORD>(route.password.size())))) {
    return Fail(failure, Outcome::TransportFailed, GetLastError());
  }
  return true;
}

bool Attempt::AddHeaders(Failure& failure) {
  bool ownAgent = false;
  for (const HeaderLine& h : *_R.headers)
    ownAgent = ownAgent || zor::text::EqualsNoCase(h.name, "User-Agent");
  if (!ownAgent) {
    const std::wstring agent = Widened("User-Agent: " + *_R.userAgent);
    if (!WinHttpAddRequestHeaders(_Request.get(), agent.c_str(), static_cast<DWORD>(agent.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Fail(failure, Outcome::InvalidArgument, GetLastError());
    }
  }
  for (const HeaderLine& h : *_R.headers) {
    const std::wstring line = Widened(h.line);
    if (!WinHttpAddRequestHeaders(_Request.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return Fail(failure, Outcome::InvalidArgument, GetLastError());
    }
  }
  return true;
}

// The headers alone first: the body goes only to a server that passed our check.
bool Attempt::SendHeaders(Failure& failure) {
  if (_R.length >= 0xFFFFFFFFull) return Fail(failure, Outcome::InvalidArgument, 0);
  const DWORD total = static_cast<DWORD>(_R.length);
  _Opened = true;

  DWORD bytes = 0;
  Arm();
  DWORD error = Started(WinHttpSendRequest(_Request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                           WINHTTP_NO_REQUEST_DATA, 0, total, 0),
                        bytes);
  if (error != 0) return Fail(failure, FromError(error), error);
  return true;
}

bool Attempt::CheckServer(Failure& failure) {
  if (_R.parts.tls) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!WinHttpQueryOption(_Request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate,
                            &size)) {
      return Fail(failure, Outcome::TransportFailed, GetLastError());
    }
    const bool trusted = ServerCertificateTrusted(certificate, _R.parts.host, _R.caFile);
    CertFreeCertificateContext(certificate);
    if (!trusted) return Fail(failure, Outcome::TransportFailed, ERROR_WINHTTP_SECURE_FAILURE);
  }
  return true;
}

bool Attempt::SendBody(Failure& failure) {
  DWORD bytes = 0;
  for (unsigned long long sent = 0; sent < _R.length;) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<unsigned long long>(kWriteChunk, _R.length - sent));
    _Exchange->writeBuffer.assign(_R.body + sent, _R.body + sent + chunk);
    Arm();
    const DWORD error = Started(
        WinHttpWriteData(_Request.get(), _Exchange->writeBuffer.data(), chunk, nullptr), bytes);
    if (error != 0) return Fail(failure, FromError(error), error);
    if (bytes == 0) return Fail(failure, Outcome::TransportFailed, 0);
    sent += bytes;
  }
  return true;
}

bool Attempt::ReceiveHead(Failure& failure) {
  DWORD bytes = 0;
  Arm();
  const DWORD error = Started(WinHttpReceiveResponse(_Request.get(), nullptr), bytes);
  if (error != 0) return Fail(failure, FromError(error), error);
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(_Request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(failure, Outcome::TransportFailed, GetLastError());
  }
  _Response.status = static_cast<long>(status);

  // A body announced larger than the limit ends the request before any of it is read.
  wchar_t lengthText[32];
  size = sizeof lengthText;
  if (WinHttpQueryHeaders(_Request.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                          WINHTTP_HEADER_NAME_BY_INDEX, lengthText, &size,
                          WINHTTP_NO_HEADER_INDEX)) {
    unsigned long long announced = 0;
    for (const wchar_t* p = lengthText; *p >= L'0' && *p <= L'9'; ++p) {
      announced = announced * 10 + static_cast<unsigned>(*p - L'0');
      if (announced > _R.maxResponseBytes) break;
    }
    if (announced > _R.maxResponseBytes) {
      return Fail(failure, Outcome::ResponseTooLarge, 0);
    }
  } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    return Fail(failure, Outcome::ResponseTooLarge, 0);  // more digits than any limit has
  }
  return true;
}

bool Attempt::ReadBody(Failure& failure) {
  _Response.body.clear();
  DWORD bytes = 0;
  for (;;) {
    Arm();
    DWORD error = Started(WinHttpQueryDataAvailable(_Request.get(), nullptr), bytes);
    if (error != 0) return Fail(failure, FromError(error), error);
    if (bytes == 0) break;
    if (bytes > _R.maxResponseBytes - _Response.body.size()) {
      return Fail(failure, Outcome::ResponseTooLarge, 0);
    }
    const DWORD want = std::min(bytes, kReadChunk);
    _Exchange->readBuffer.resize(want);
    Arm();
    error = Started(WinHttpReadData(_Request.get(), _Exchange->readBuffer.data(), want, nullptr),
                    bytes);
    if (error != 0) return Fail(failure, FromError(error), error);
    if (bytes == 0) break;
    _Response.body.append(_Exchange->readBuffer.data(), bytes);
  }
  return true;
}

}  // namespace

Outcome PerformOnce(const Request& request, Response& response) {
  try {
    Failure failure{Outcome::TransportFailed, true, 0};
    Attempt attempt(request, response);
    if (attempt.Run(failure)) return Outcome::Answered;
    // Of the failures before anything was sent, only one of the connection's may pass on
    // another attempt: the others (no route, no session, an option refused) would recur.
    if (failure.outcome == Outcome::TransportFailed && !failure.reachedServer &&
        IsConnectError(failure.error)) {
      return Outcome::Unreached;
    }
    return failure.outcome;
  } catch (const std::bad_alloc&) {
    return Outcome::OutOfMemory;
  } catch (...) {
    return Outcome::TransportFailed;
  }
}

std::string DefaultUserAgent() {
  return kUserAgent;
}

}  // namespace zor_http
