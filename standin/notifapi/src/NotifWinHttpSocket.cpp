// The WebSocket of the WinHTTP transport (NotifWinHttp.h): the upgrade, the certificate check
// before the hello, receiving with the size limit and UTF-8 check, and the close handshake.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "NotifProtocol.h"
#include "NotifWinHttp.h"
#include "ZORPrintable.h"
#include "ZORWideText.h"

namespace qem::notif::winhttp {
namespace {

// How long a close waits for the server's answer to our close frame.
constexpr std::chrono::milliseconds kCloseHandshakeDeadline{1000};
// WinHTTP hands over messages in pieces of at most this much (64 KiB measured).
constexpr DWORD kChunkBytes = 64 * 1024;
constexpr USHORT kCloseNormal = 1000;
constexpr USHORT kCloseInvalidData = 1007;
constexpr USHORT kCloseTooBig = 1009;

}  // namespace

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

void WinSocket::Close() {
  if (_Detached) return;
  _Detached = true;
  if (_WebSocket == nullptr) return CloseHandles();
  Shutdown(kCloseNormal);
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
  if (ep.tls && _Transport.Anchors() != nullptr) {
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
  if (!WinHttpQueryOption(_Request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size)) {
    cert = nullptr;
  }
  const bool trusted = zor::tls::ServerCertificateTrusted(cert, _Transport.Options().endpoint.host,
                                                          _Transport.Anchors(), why);
  if (cert != nullptr) CertFreeCertificateContext(cert);
  if (!trusted) why = "TLS certificate refused: " + why;
  return trusted;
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

}  // namespace qem::notif::winhttp
