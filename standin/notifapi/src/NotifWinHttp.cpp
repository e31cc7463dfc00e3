// The transport on WinHTTP (Windows): the system's own HTTP and WebSocket stack, with the
// machine's trust store and proxy settings.
//
// WinHTTP runs in its asynchronous mode: only then does closing a handle end a pending receive
// at once (in the synchronous mode nothing does), which Disconnect, Destroy, the connect timeout
// and the idle deadline rely on. Its completions come on WinHTTP's own threads; the status
// callback only copies what they carry and posts it to the session's event loop, where
// everything else happens. A WebSocket object lives until WinHTTP has reported the closing of
// every handle that carries it as context: it holds a reference to itself until then, and each
// open handle counts as work that keeps the loop running.
//
// What WinHTTP does not do, done here: it cannot send pings and never shows the server's (it
// answers them itself), so liveness rests on the protocol's heartbeat and on transport errors
// (the session knows from CanPing); it hands over messages in fragments, assembled here with
// the size limit enforced; it does not check that text is UTF-8. With SSL_CERT_FILE, the
// server's chain is checked here against exactly that file's CAs, before the hello is sent.
// windows.h first: the others need its types.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NotifEventLoop.h"
#include "NotifProtocol.h"
#include "NotifSettings.h"
#include "NotifTransport.h"
#include "ZORPrintable.h"
#include "ZORProxy.h"
#include "ZORSettings.h"
#include "ZORWideText.h"

namespace qem::notif {
namespace {

// How long a close waits for the server's answer to our close frame.
constexpr std::chrono::milliseconds kCloseHandshakeDeadline{1000};
// WinHTTP hands over messages in pieces of at most this much (64 KiB measured).
constexpr DWORD kChunkBytes = 64 * 1024;
constexpr USHORT kCloseNormal = 1000;
constexpr USHORT kCloseInvalidData = 1007;
constexpr USHORT kCloseTooBig = 1009;

std::string Describe(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "TCP connect failed";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "name not resolved";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS certificate refused (WinHTTP error " + std::to_string(error) + ")";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection broken";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      // What a connection cut without a close frame gives.
      return "connection ended without a close frame";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "cancelled";
    default:
      return "WinHTTP error " + std::to_string(error);
  }
}

// The certificates of a PEM file, in a memory store; null when the file cannot be read or holds
// none.
HCERTSTORE LoadPemStore(const std::string& path, std::string& why) {
  std::FILE* file = _wfopen(zor::text::WideFromUtf8(path).c_str(), L"rb");
  if (file == nullptr) {
    why = "SSL_CERT_FILE cannot be read";
    return nullptr;
  }
  std::string pem;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) pem.append(buffer, n);
  std::fclose(file);

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) {
    why = "no certificate store";
    return nullptr;
  }
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    why = "SSL_CERT_FILE holds no certificate";
    return nullptr;
  }
  return store;
}

class WinHttpTransport;

class WinSocket final : public WebSocket, public std::enable_shared_from_this<WinSocket> {
 public:
  WinSocket(WinHttpTransport& transport, SocketEvents& events);
  ~WinSocket() override = default;

  void Open() override;
  void SendText(const std::string& text) override;
  void StartReading() override {
    if (_Detached) return;
    Receive();
  }
  void ResumeReading() override {
    if (_Detached || !_Paused) return;
    _Paused = false;
    Receive();
  }
  bool CanPing() const override { return false; }
  void Ping() override {}
  void Close() override {
    if (_Detached) return;
    _Detached = true;
    if (_WebSocket == nullptr) return CloseHandles();
    Shutdown(kCloseNormal);
  }
  void Abort() override {
    _Detached = true;
    CloseHandles();
  }

  // WinHTTP's status callback, on its threads (or inside a WinHTTP call).
  static void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length);

 private:
  // What a completion carries, copied on WinHTTP's thread.
  struct Completion {
    HINTERNET handle = nullptr;
    DWORD status = 0;
    DWORD error = 0;
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
  };

  void Handle(const Completion& c);
  void Track(HINTERNET handle);
  void CloseHandles();
  // Sends a close frame with `code`; the handles go once the server has answered, or after
  // the close handshake's deadline.
  void Shutdown(USHORT code);
  void Receive();
  void OnReceived(DWORD bytes, WINHTTP_WEB_SOCKET_BUFFER_TYPE type);
  bool CheckServerCertificate(std::string& why);

  void FailOpen(const std::string& why) {
    if (_Detached) return;
    _Detached = true;
    CloseHandles();
    _Events.OnOpened(false, why);
  }
  void Fail(const std::string& why, USHORT code = 0) {
    if (_Detached) return;
    _Detached = true;
    if (code != 0 && _WebSocket != nullptr) {
      Shutdown(code);
    } else {
      CloseHandles();
    }
    // A close code of ours: the message broke the rules.
    if (code != 0) return _Events.OnRefused(why);
    _Events.OnFailed(why);
  }

  WinHttpTransport& _Transport;
  SocketEvents& _Events;
  std::unique_ptr<Timer> _CloseTimer;
  HINTERNET _Connect = nullptr;
  HINTERNET _Request = nullptr;
  HINTERNET _WebSocket = nullptr;
  int _Handles = 0;                  // open handles that carry this object as context
  std::shared_ptr<WinSocket> _Self;  // while _Handles > 0
  std::vector<char> _Chunk;          // the receive in flight writes here
  std::string _Message;              // the text message assembled from its fragments
  std::size_t _BinaryBytes = 0;      // of the binary message being skipped
  std::string _Outgoing;             // the message being sent
  bool _ReceivePending = false;
  bool _Paused = false;
  bool _Detached = false;  // closed, aborted or failed: no more events
};

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const TransportOptions& options) : _Options(options) {}
  ~WinHttpTransport() override {
    if (_Engine != nullptr) CertFreeCertificateChainEngine(_Engine);
    if (_Roots != nullptr) CertCloseStore(_Roots, 0);
    if (_Session != nullptr) WinHttpCloseHandle(_Session);
  }

  bool Prepare(std::string& why) override {
    if (!zor::proxy::ChooseWinHttpRoute(_Options.endpoint.tls ? "https" : "http",
                                        _Options.endpoint.host, _Route, why))
      return false;
    _Session = static_cast<HINTERNET>(zor::proxy::OpenWinHttpSession(L"QEMOmniNotifApi", _Route));
    if (_Session == nullptr) {
      why = "WinHTTP session not opened: " + Describe(GetLastError());
      return false;
    }
    if (WinHttpSetStatusCallback(
            _Session, &WinSocket::OnStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      why = "WinHTTP callback not set";
      return false;
    }
    if (!_Options.endpoint.tls) return true;
    // TLS 1.2 or later; 1.3 where the system knows it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | kTls13;
    if (!WinHttpSetOption(_Session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(_Session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    if (!_Options.caFile) return true;
    _Roots = LoadPemStore(*_Options.caFile, why);
    if (_Roots == nullptr) return false;
    // Chains must end in a root of this store and nowhere else. The size stops before the
    // members that older systems (and wine) do not know: it ends with the exclusive root
    // store and the trusted-people store after it (headers name that one differently, and not
    // every one declares dwExclusiveFlags).
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot) + 2 * sizeof(HCERTSTORE);
    config.hExclusiveRoot = _Roots;
    if (!CertCreateCertificateChainEngine(&config, &_Engine)) {
      why = "certificate chain engine not made";
      _Engine = nullptr;
      return false;
    }
    return true;
  }

  void Post(std::function<void()> fn) override { _Loop.Post(std::move(fn)); }
  std::unique_ptr<Timer> MakeTimer() override { return _Loop.MakeTimer(); }
  std::shared_ptr<WebSocket> NewSocket(SocketEvents& events) override {
    return std::make_shared<WinSocket>(*this, events);
  }
  bool RunOne() override { return _Loop.RunOne(); }
  void Finish() override { _Loop.Finish(); }

  EventLoop& Loop() { return _Loop; }
  HINTERNET Session() const { return _Session; }
  const TransportOptions& Options() const { return _Options; }
  // The proxy's credentials from the environment's proxy URL; empty without.
  const std::wstring& ProxyUser() const { return _Route.user; }
  const std::wstring& ProxyPassword() const { return _Route.password; }
  // The chain engine of SSL_CERT_FILE; null when the system's store is used.
  HCERTCHAINENGINE Engine() const { return _Engine; }

 private:
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  static constexpr DWORD kTls13 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#else
  static constexpr DWORD kTls13 = 0x00002000;
#endif

  const TransportOptions _Options;
  EventLoop _Loop;
  HINTERNET _Session = nullptr;
  HCERTSTORE _Roots = nullptr;
  HCERTCHAINENGINE _Engine = nullptr;
  zor::proxy::WinHttpRoute _Route;  // the proxy (ZORProxy.h) and its credentials
};

WinSocket::WinSocket(WinHttpTransport& transport, SocketEvents& events)
    : _Transport(transport),
      _Events(events),
      _CloseTimer(transport.MakeTimer()),
      _Chunk(kChunkBytes) {}

void CALLBACK WinSocket::OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                  DWORD length) {
  // Handles made without this object as context (the session's, a connection's) report
  // nothing that matters.
  if (context == 0) return;
  auto* socket = reinterpret_cast<WinSocket*>(context);
  Completion c;
  c.handle = handle;
  c.status = status;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (info != nullptr && length >= sizeof(WINHTTP_WEB_SOCKET_STATUS)) {
        const auto* ws = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
        c.bytes = ws->dwBytesTransferred;
        c.type = ws->eBufferType;
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      // WINHTTP_WEB_SOCKET_ASYNC_RESULT begins with a WINHTTP_ASYNC_RESULT too.
      if (info != nullptr) c.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      break;
    default:
      return;
  }
  // The object lives until the closing of its last handle has been handled on the loop, and
  // that is the last completion WinHTTP reports for a handle.
  socket->_Transport.Loop().Post([socket, c] { socket->Handle(c); });
}

void WinSocket::Track(HINTERNET handle) {
  if (_Handles++ == 0) _Self = shared_from_this();
  _Transport.Loop().AddWork();
  const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
  WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, const_cast<DWORD_PTR*>(&context),
                   sizeof context);
}

void WinSocket::CloseHandles() {
  _CloseTimer->Cancel();
  // Closing ends what is pending on them (a receive within a millisecond); their closing is
  // reported later, through the callback.
  for (HINTERNET* h : {&_WebSocket, &_Request, &_Connect}) {
    if (*h != nullptr) WinHttpCloseHandle(std::exchange(*h, nullptr));
  }
}

void WinSocket::Shutdown(USHORT code) {
  if (_WebSocket == nullptr) return CloseHandles();
  const DWORD rc = WinHttpWebSocketShutdown(_WebSocket, code, nullptr, 0);
  if (rc != NO_ERROR && rc != ERROR_IO_PENDING) return CloseHandles();
  _CloseTimer->Start(kCloseHandshakeDeadline, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CloseHandles();
  });
  // The server's close frame ends the receive in flight (OnReceived); without one, start it.
  if (!_ReceivePending) Receive();
}

void WinSocket::Open() {
  const SocketEndpoint& ep = _Transport.Options().endpoint;
  const std::wstring host = zor::text::WideFromUtf8(ep.host);
  const std::wstring target = zor::text::WideFromUtf8(ep.target);
  _Connect = WinHttpConnect(_Transport.Session(), host.c_str(),
                            static_cast<INTERNET_PORT>(std::stoi(ep.port)), 0);
  if (_Connect == nullptr) return FailOpen("connection not made: " + Describe(GetLastError()));
  _Request = WinHttpOpenRequest(_Connect, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, ep.tls ? WINHTTP_FLAG_SECURE : 0);
  if (_Request == nullptr) return FailOpen("request not made: " + Describe(GetLastError()));
  Track(_Request);
  if (!_Transport.ProxyUser().empty()) {
    const std::wstring& user = _Transport.ProxyUser();
    const std::wstring& password = _Transport.ProxyPassword();
    WinHttpSetOption(_Request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                     static_cast<DWORD>(user.size()));
    WinHttpSetOption(_Request, WINHTTP_OPTION_PROXY_PASSWORD,
                     const_cast<wchar_t*>(password.c_str()), static_cast<DWORD>(password.size()));
  }
  if (!WinHttpSetOption(_Request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return FailOpen("WebSocket upgrade not available");
  }
  // No timeout of WinHTTP's own on receiving: the session's connect timer bounds the opening,
  // and a quiet connection is no error.
  const int connectMs = static_cast<int>(_Transport.Options().connectTimeout.count());
  WinHttpSetTimeouts(_Request, connectMs, connectMs, connectMs, 0);
  if (ep.tls && _Transport.Engine() != nullptr) {
    // The chain is checked against the file's CAs once the handshake is done, before anything
    // is sent after it; WinHTTP still checks the name and the dates.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(_Request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      return FailOpen("TLS options not set");
    }
  }
  if (!WinHttpSendRequest(_Request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          reinterpret_cast<DWORD_PTR>(this))) {
    return FailOpen(Describe(GetLastError()));
  }
}

bool WinSocket::CheckServerCertificate(std::string& why) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(_Request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) ||
      cert == nullptr) {
    why = "TLS certificate refused: none presented";
    return false;
  }
  struct Free {
    PCCERT_CONTEXT c;
    ~Free() { CertFreeCertificateContext(c); }
  } freeCert{cert};
  // Names are taken from the subject alternative names only: a certificate with none is
  // refused, whatever its common name says (the system would fall back on that).
  if (CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                        cert->pCertInfo->rgExtension) == nullptr) {
    why = "TLS certificate refused: no subject alternative name";
    return false;
  }
  HCERTCHAINENGINE engine = _Transport.Engine();
  if (engine == nullptr) return true;  // the system's store, checked by WinHTTP itself

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                               &chain)) {
    why = "TLS certificate refused: no chain";
    return false;
  }
  struct FreeChain {
    PCCERT_CHAIN_CONTEXT c;
    ~FreeChain() { CertFreeCertificateChain(c); }
  } freeChain{chain};
  // A partial chain passes the policy check on some systems: the chain's own status must be
  // clean too.
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    why = "TLS certificate refused: not issued by a CA of SSL_CERT_FILE";
    return false;
  }
  std::wstring host = zor::text::WideFromUtf8(_Transport.Options().endpoint.host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = &host[0];
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) ||
      status.dwError != 0) {
    why = "TLS certificate refused: chain or name not accepted";
    return false;
  }
  return true;
}

void WinSocket::SendText(const std::string& text) {
  if (_Detached || _WebSocket == nullptr) return;
  _Outgoing = text;
  const DWORD rc = WinHttpWebSocketSend(_WebSocket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                        _Outgoing.data(), static_cast<DWORD>(_Outgoing.size()));
  if (rc != NO_ERROR && rc != ERROR_IO_PENDING) Fail("send failed: " + Describe(rc));
}

void WinSocket::Receive() {
  if (_ReceivePending || _WebSocket == nullptr || (_Paused && !_Detached)) return;
  const DWORD rc = WinHttpWebSocketReceive(_WebSocket, _Chunk.data(),
                                           static_cast<DWORD>(_Chunk.size()), nullptr, nullptr);
  if (rc != NO_ERROR && rc != ERROR_IO_PENDING) {
    if (_Detached) return CloseHandles();
    return Fail(Describe(rc));
  }
  _ReceivePending = true;
}

void WinSocket::Handle(const Completion& c) {
  switch (c.status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      _Transport.Loop().RemoveWork();
      if (--_Handles == 0) {
        // May be the last reference: nothing of this object is touched after it.
        const std::shared_ptr<WinSocket> last = std::move(_Self);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (c.handle == _WebSocket) _ReceivePending = false;
      if (_Detached) return CloseHandles();
      // The upgrade request, closed once the WebSocket was made, has nothing left to report.
      if (c.handle != _Request && c.handle != _WebSocket) return;
      if (_WebSocket == nullptr) return FailOpen(Describe(c.error));
      return Fail(Describe(c.error));
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: {
      if (_Detached || c.handle != _Request) return;
      std::string why;
      if (_Transport.Options().endpoint.tls && !CheckServerCertificate(why)) return FailOpen(why);
      if (!WinHttpReceiveResponse(_Request, nullptr)) return FailOpen(Describe(GetLastError()));
      return;
    }
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      if (_Detached || c.handle != _Request) return;
      DWORD code = 0;
      DWORD size = sizeof code;
      if (!WinHttpQueryHeaders(_Request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size,
                               WINHTTP_NO_HEADER_INDEX) ||
          code != 101) {
        return FailOpen("WebSocket handshake failed");
      }
      HINTERNET ws = WinHttpWebSocketCompleteUpgrade(_Request, reinterpret_cast<DWORD_PTR>(this));
      if (ws == nullptr) return FailOpen("WebSocket handshake failed");
      _WebSocket = ws;
      Track(_WebSocket);
      WinHttpCloseHandle(std::exchange(_Request, nullptr));
      _Events.OnOpened(true, {});
      return;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (c.handle != _WebSocket && _WebSocket != nullptr) return;
      _ReceivePending = false;
      return OnReceived(c.bytes, c.type);
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      return;
    default:
      return;
  }
}

void WinSocket::OnReceived(DWORD bytes, WINHTTP_WEB_SOCKET_BUFFER_TYPE type) {
  if (_Detached) {
    // Closing: the server's close frame ends the handshake; anything else is read past.
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) return CloseHandles();
    return Receive();
  }
  const std::size_t limit = _Transport.Options().maxMessageBytes;
  switch (type) {
    case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE: {
      USHORT status = 0;
      DWORD reasonLength = 0;
      char reason[123];
      WinHttpWebSocketQueryCloseStatus(_WebSocket, &status, reason, sizeof reason, &reasonLength);
      return Fail("closed by the server (" + std::to_string(status) + ")");
    }
    case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
    case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
      // Binary messages carry nothing for us; the size limit holds for them all the same.
      _BinaryBytes += bytes;
      if (_BinaryBytes > limit) return Fail("frame over the size limit", kCloseTooBig);
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
        _BinaryBytes = 0;
        _Events.OnSignOfLife();
      }
      return Receive();
    case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
    case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
      break;
    default:
      return Receive();
  }
  if (_Message.size() + bytes > limit) {
    _Message.clear();
    return Fail("frame over the size limit", kCloseTooBig);
  }
  _Message.append(_Chunk.data(), bytes);
  if (type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE) return Receive();
  if (!zor::text::IsUtf8(_Message)) {
    _Message.clear();
    return Fail("text frame not UTF-8", kCloseInvalidData);
  }
  const bool more = _Events.OnText(_Message);
  _Message.clear();
  if (_Detached) return;
  // WinHTTP shows no buffered data: every message ends a burst.
  _Events.OnBurstEnd();
  if (!more) {
    _Paused = true;
    return;
  }
  Receive();
}

}  // namespace

std::unique_ptr<Transport> MakeTransport(const TransportOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

}  // namespace qem::notif
