// The transport on WinHTTP (Windows): the system's own HTTP and WebSocket stack, with the
// machine's trust store and proxy settings. NotifWinHttpTransport.cpp holds the transport (the
// session, its options and the trust anchors), NotifWinHttpSocket.cpp the WebSocket; the
// certificate check is the one the HTTP client makes too (ZORTlsTrust.h).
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
// the size limit enforced; it does not check that text is UTF-8. The server's certificate is
// checked here by the rules of ZORTlsTrust.h (with SSL_CERT_FILE, against exactly that file's
// CAs) before the hello is sent.
#pragma once

// windows.h first: the others need its types.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NotifEventLoop.h"
#include "NotifTransport.h"
#include "ZORProxy.h"
#include "ZORTlsTrust.h"

namespace qem::notif::winhttp {

// A WinHTTP error as the log and the connect's reason show it.
std::string Describe(DWORD error);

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
  void Close() override;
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
  ~WinHttpTransport() override;

  bool Prepare(std::string& why) override;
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
  // The trust anchors of SSL_CERT_FILE; null when the system's are used.
  const zor::tls::FileAnchors* Anchors() const { return _Anchors.get(); }

 private:
  const TransportOptions _Options;
  EventLoop _Loop;
  HINTERNET _Session = nullptr;
  std::unique_ptr<zor::tls::FileAnchors> _Anchors;
  zor::proxy::WinHttpRoute _Route;  // the proxy (ZORProxy.h) and its credentials
};

}  // namespace qem::notif::winhttp
