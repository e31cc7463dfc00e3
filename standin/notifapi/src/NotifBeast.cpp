// The transport on Boost.Beast and OpenSSL (Linux). This is the only file of the library that
// includes Beast or Asio: they dominate the build time.
//
// The transport's loop is one io_context. Each WebSocket is one TCP connection; the session
// makes a new one for every attempt, and an old one lives on only until its pending operations
// have drained, each holding a reference.
//
// When the environment names an http proxy for the server (ZORProxy.h, the rules the
// subscription requests follow through libcurl), that TCP connection goes to the proxy, which is
// asked for a tunnel to the server (HTTP/1.1 CONNECT); TLS and the WebSocket handshake then run
// inside the tunnel exactly as they would on a direct connection.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "NotifImmediateCompletion.h"
#include "NotifSession.h"
#include "NotifSettings.h"
#include "NotifTransport.h"
#include "ZORMutex.h"
#include "ZORProxy.h"

namespace qem::notif {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The plain socket on the io_context's own executor: every read of a notification goes through
// a few composed operations, and beast::tcp_stream would copy and destroy its type-erased
// executor in each and check an expiry that we never set. Every deadline is a timer (the
// session's connect timeout and idle deadline, the close handshake's here).
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using PlainWs = websocket::stream<Socket>;
using TlsWs = websocket::stream<beast::ssl_stream<Socket>>;

// How long a close waits for the server's answer to our close frame.
constexpr std::chrono::milliseconds kCloseHandshakeDeadline{1000};

// The largest answer header a proxy may send to CONNECT; anything longer is no proxy we know.
constexpr std::uint32_t kProxyAnswerLimit = 16 * 1024;

using ProxyAnswer = beast::http::response_parser<beast::http::empty_body>;

// "host:port", with brackets around an IPv6 literal: the CONNECT request's target and Host.
std::string Authority(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The http proxy that every connection of a transport goes through: chosen once, when Connect
// opens the connection, and kept by its reconnections.
struct ProxyRoute {
  zor::proxy::ProxyServer server;
  std::string name;  // "host:port", for the log: never the credentials
};

// Where a name lookup hands its answer back. Lookups run on a thread of their own because
// getaddrinfo cannot be cancelled: Asio's resolver would keep the io_context busy until the
// lookup returns, and destroying that io_context would wait for it too, so a name server that
// does not answer would hold Connect far beyond its timeout. The transport closes the mailbox
// before its io_context goes; an answer that comes later is dropped.
struct LookupMailbox {
  zor::Mutex mu;
  net::io_context* ioc ZOR_GUARDED_BY(mu) = nullptr;  // null once the transport is being destroyed
};

// The name that the server's certificate must carry, checked by OpenSSL's own chain
// verification: a host name against the certificate's DNS names only, never its subject's
// common name (which browsers stopped accepting long ago: a certificate without a subject
// alternative name is refused), an IP literal against its IP addresses.
bool ExpectPeerName(SSL* ssl, const SocketEndpoint& ep) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (ep.hostIsIpLiteral) return X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), ep.host.size()) == 1;
}

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(net::io_context& ioc) : _Timer(ioc) {}

  void Start(std::chrono::milliseconds after, std::function<void()> fire) override {
    StartAt(std::chrono::steady_clock::now() + after, std::move(fire));
  }
  void StartAt(std::chrono::steady_clock::time_point at, std::function<void()> fire) override {
    // A wait that has already ended but whose handler has not run yet cannot be cancelled:
    // the generation tells its handler that it is stale.
    const std::uint64_t generation = ++_Generation;
    _Timer.expires_at(at);
    _Timer.async_wait([this, generation, fire = std::move(fire)](error_code ec) {
      if (!ec && generation == _Generation) fire();
    });
  }
  void Cancel() override {
    ++_Generation;
    _Timer.cancel();
  }

 private:
  net::steady_timer _Timer;
  std::uint64_t _Generation = 0;
};

// A link whose next read waits for the loop's next turn (see Link::OnRead).
class ReadLater {
 public:
  // True when a read completed meanwhile: its frames are for this turn's delivery.
  virtual bool ReadNow() = 0;

 protected:
  ~ReadLater() = default;
};

// The one link of a transport that waits to read, if any; the loop's thread only.
using ReadLaterSlot = std::shared_ptr<ReadLater>;

template <class Ws>
class Link final : public WebSocket,
                   public ReadLater,
                   public std::enable_shared_from_this<Link<Ws>> {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

 public:
  template <class... StreamArgs>
  Link(const TransportOptions& options, const std::optional<ProxyRoute>& proxy,
       const std::shared_ptr<LookupMailbox>& mailbox, ReadLaterSlot& readLater,
       SocketEvents& events, net::io_context& ioc, StreamArgs&... streamArgs)
      : _Options(options),
        _Proxy(proxy ? &*proxy : nullptr),
        _Mailbox(mailbox),
        _ReadLater(readLater),
        _Events(events),
        _Ws(ioc, streamArgs...),
        _CloseTimer(ioc),
        _Turn(ioc) {}

  void Open() override {
    if (_Proxy != nullptr) {
      _Stage = Stage::kReachingProxy;
      const zor::proxy::ProxyServer& proxy = _Proxy->server;
      error_code ec;
      const auto address = net::ip::make_address(proxy.host, ec);
      if (ec) return StartLookup(proxy.host, std::to_string(proxy.port));
      beast::get_lowest_layer(_Ws).async_connect(
          tcp::endpoint(address, static_cast<unsigned short>(proxy.port)),
          [self = Self()](error_code e) { self->OnConnected(e); });
      return;
    }
    const SocketEndpoint& ep = _Options.endpoint;
    if (ep.hostIsIpLiteral) {
      error_code ec;
      const auto address = net::ip::make_address(ep.host, ec);
      if (ec) return FailOpen("bad address");
      const tcp::endpoint target(address, static_cast<unsigned short>(std::stoi(ep.port)));
      beast::get_lowest_layer(_Ws).async_connect(
          target, [self = Self()](error_code e) { self->OnConnected(e); });
      return;
    }
    StartLookup(ep.host, ep.port);
  }

  void SendText(const std::string& text) override {
    if (_Detached) return;
    _Outgoing = text;
    _Ws.text(true);
    _Ws.async_write(net::buffer(_Outgoing), [self = Self()](error_code ec, std::size_t) {
      if (ec && !self->_Detached) self->Fail("send failed: " + ec.message());
    });
  }

  void StartReading() override {
    if (_Detached) return;
    // Pongs (and pings, and the close frame) are signs of life too.
    _Ws.control_callback([this](websocket::frame_type, beast::string_view) {
      if (!_Detached) _Events.OnSignOfLife();
    });
    ReadNext();
  }

  void ResumeReading() override {
    if (_Detached || !_Paused) return;
    _Paused = false;
    ReadNext();
  }

  bool ReadNow() override {
    if (_Detached) return false;
    const std::shared_ptr<Link> self = Self();
    const std::uint64_t before = _Completions;
    _Turn.RunOutside(
        [&] { _Ws.async_read(_Buffer, net::bind_executor(_Turn.executor(), OnRead{self})); });
    if (!_Detached) _Events.OnBurstEnd();
    return _Completions != before;
  }

  bool CanPing() const override { return true; }

  void Ping() override {
    if (_Detached || _PingOutstanding) return;
    _PingOutstanding = true;
    _Ws.async_ping({}, [self = Self()](error_code e) {
      self->_PingOutstanding = false;
      // While reading is paused, a failed ping is the only sign that the link is gone.
      if (e && e != net::error::operation_aborted && !self->_Detached) {
        self->Fail("ping failed: " + e.message());
      }
    });
  }

  void Close() override {
    if (_Detached) return;
    _Detached = true;
    if (!_Opened) return CloseSocket();
    _CloseTimer.expires_after(kCloseHandshakeDeadline);
    _CloseTimer.async_wait([self = Self()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
    _Ws.async_close(websocket::close_code::normal, [self = Self()](error_code) {
      self->_CloseTimer.cancel();
      self->CloseSocket();
    });
  }

  void Abort() override {
    // The session gave up on an attempt that the proxy held up: the session's own line says
    // why (a timeout, a cancelled connect), this one that it was the proxy.
    if (!_Detached && (_Stage == Stage::kReachingProxy || _Stage == Stage::kAskingProxy)) {
      Log(LogLevel::kError, "proxy %s: %s", _Proxy->name.c_str(),
          _Stage == Stage::kReachingProxy ? "not reached before the attempt ended"
                                          : "no answer to CONNECT before the attempt ended");
    }
    _Detached = true;
    _CloseTimer.cancel();
    CloseSocket();
  }

 private:
  std::shared_ptr<Link> Self() { return this->shared_from_this(); }

  // Ends the pending operations on the socket, which then complete with an error.
  void CloseSocket() {
    error_code ignored;
    beast::get_lowest_layer(_Ws).close(ignored);
  }

  void FailOpen(const std::string& why) {
    if (_Detached) return;
    _Detached = true;
    CloseSocket();
    _Events.OnOpened(false, why);
  }

  void Fail(const std::string& why, bool refused = false) {
    if (_Detached) return;
    _Detached = true;
    CloseSocket();
    if (refused) return _Events.OnRefused(why);
    _Events.OnFailed(why);
  }

  std::string_view BufferText() const {
    const auto data = _Buffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // The lookup runs on a detached thread with an io_context of its own (see LookupMailbox);
  // its answer comes back to this link's io_context as OnResolved, if the transport still
  // exists and the link is still opening by then. The session's connect timer bounds the wait.
  void StartLookup(const std::string& host, const std::string& port) {
    DetachedThreadStarted();
    try {
      std::thread([host, port, mailbox = _Mailbox, weak = std::weak_ptr<Link>(Self())]() mutable {
        error_code ec;
        tcp::resolver::results_type results;
        {
          net::io_context lookupIoc(1);
          tcp::resolver resolver(lookupIoc);
          results = resolver.resolve(host, port, ec);
        }
        {
          zor::Lock lock(mailbox->mu);
          if (mailbox->ioc != nullptr) {
            net::post(*mailbox->ioc, [weak, ec, results] {
              if (auto link = weak.lock()) link->OnResolved(ec, results);
            });
          }
        }
        // Nothing of the session may be held once the thread counts as finished.
        mailbox.reset();
        weak.reset();
        DetachedThreadFinished();
      }).detach();
    } catch (const std::exception&) {
      DetachedThreadFinished();
      FailOpen("name lookup not started");
    }
  }

  void OnResolved(error_code ec, const tcp::resolver::results_type& results) {
    if (_Detached) return;
    if (ec || results.empty()) {
      return FailOpen(_Proxy != nullptr ? "proxy " + _Proxy->name + ": name not resolved"
                                        : "name not resolved");
    }
    net::async_connect(
        beast::get_lowest_layer(_Ws), results,
        [self = Self()](error_code e, const tcp::endpoint&) { self->OnConnected(e); });
  }

  void OnConnected(error_code ec) {
    if (_Detached) return;
    if (ec) {
      return FailOpen(_Proxy != nullptr ? "proxy " + _Proxy->name + ": TCP connect failed"
                                        : "TCP connect failed");
    }
    // Notifications are small and latency matters more than packet count.
    beast::get_lowest_layer(_Ws).set_option(tcp::no_delay(true), ec);
    if (_Proxy != nullptr) return AskForTunnel();
    OnServerReached();
  }

  // HTTP/1.1 CONNECT to the server's host and port, with the proxy URL's credentials as Basic
  // authentication when it has any.
  void AskForTunnel() {
    _Stage = Stage::kAskingProxy;
    const SocketEndpoint& ep = _Options.endpoint;
    const std::string authority = Authority(ep.host, ep.port);
    _TunnelRequest = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                     "\r\nUser-Agent: QEMOmniNotifApi\r\n";
    const zor::proxy::ProxyServer& proxy = _Proxy->server;
    if (!proxy.user.empty()) {
      _TunnelRequest +=
          "Proxy-Authorization: Basic " + Base64(proxy.user + ":" + proxy.password) + "\r\n";
    }
    _TunnelRequest += "\r\n";
    net::async_write(beast::get_lowest_layer(_Ws), net::buffer(_TunnelRequest),
                     [self = Self()](error_code e, std::size_t) {
                       self->_TunnelRequest.clear();
                       if (self->_Detached) return;
                       if (e)
                         return self->FailOpen("proxy " + self->_Proxy->name +
                                               ": CONNECT not sent: " + e.message());
                       self->ReadTunnelAnswer();
                     });
  }

  void ReadTunnelAnswer() {
    _TunnelAnswer = std::make_unique<ProxyAnswer>();
    _TunnelAnswer->header_limit(kProxyAnswerLimit);
    beast::http::async_read_header(
        beast::get_lowest_layer(_Ws), _Buffer, *_TunnelAnswer,
        [self = Self()](error_code e, std::size_t) { self->OnTunnelAnswer(e); });
  }

  void OnTunnelAnswer(error_code ec) {
    if (_Detached) return;
    const std::string proxy = "proxy " + _Proxy->name;
    if (ec) return FailOpen(proxy + ": no valid answer to CONNECT: " + ec.message());
    const auto& answer = _TunnelAnswer->get();
    const unsigned status = answer.result_int();
    if (status < 200 || status > 299) {
      const beast::string_view reason = answer.reason();
      return FailOpen(proxy + " refused the tunnel: HTTP " + std::to_string(status) + " " +
                      std::string(reason.data(), reason.size()));
    }
    // Whatever follows the answer would be the server's, yet the server has not been spoken to.
    if (_Buffer.size() != 0) return FailOpen(proxy + ": data after its answer to CONNECT");
    _TunnelAnswer.reset();
    _Buffer = beast::flat_buffer();
    _Stage = Stage::kTunnelled;
    Log(LogLevel::kDebug, "tunnel open through the proxy %s", _Proxy->name.c_str());
    OnServerReached();
  }

  // TCP (or the tunnel) to the server is up; TLS, where the URL asks for it, then the upgrade.
  void OnServerReached() {
    if constexpr (kTls) {
      const SocketEndpoint& ep = _Options.endpoint;
      auto& tls = _Ws.next_layer();
      // SNI carries host names only; an IP literal is checked against the certificate's
      // IP addresses by the verification below.
      if (!ep.hostIsIpLiteral &&
          SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()) != 1) {
        return FailOpen("TLS server name not set");
      }
      tls.set_verify_mode(ssl::verify_peer);
      if (!ExpectPeerName(tls.native_handle(), ep)) return FailOpen("TLS server name not set");
      tls.async_handshake(ssl::stream_base::client, [self = Self()](error_code e) {
        if (self->_Detached) return;
        if (e) {
          const long verified = SSL_get_verify_result(self->_Ws.next_layer().native_handle());
          const std::string why = verified != X509_V_OK
                                      ? std::string("TLS certificate refused: ") +
                                            X509_verify_cert_error_string(verified)
                                      : "TLS handshake failed: " + e.message();
          return self->FailOpen(why);
        }
        self->WebSocketHandshake();
      });
    } else {
      WebSocketHandshake();
    }
  }

  void WebSocketHandshake() {
    _Ws.read_message_max(_Options.maxMessageBytes);
    _Ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "QEMOmniNotifApi");
    }));
    const SocketEndpoint& ep = _Options.endpoint;
    _Ws.async_handshake(ep.hostHeader, ep.target, [self = Self()](error_code ec) {
      if (self->_Detached) return;
      if (ec) return self->FailOpen("WebSocket handshake failed");
      self->_Opened = true;
      self->_Events.OnOpened(true, {});
    });
  }

  void ReadNext() {
    // The last completion that _Turn runs may hold the last reference to this link; _Turn must
    // outlive its loop.
    const std::shared_ptr<Link> self = Self();
    const bool outermost = !_Turn.Running();
    _Turn.Run([&] { _Ws.async_read(_Buffer, net::bind_executor(_Turn.executor(), OnRead{self})); });
    // The loop is done with what had come in; the I/O thread now waits for the socket.
    if (outermost && !_Detached) _Events.OnBurstEnd();
  }

  struct OnRead {
    std::shared_ptr<Link> self;
    void operator()(error_code ec, std::size_t) const {
      ++self->_Completions;
      if (self->_Detached) return;
      if (ec == websocket::error::message_too_big) {
        return self->Fail("frame over the size limit", /*refused=*/true);
      }
      if (ec == websocket::error::bad_frame_payload) {
        return self->Fail("text frame not UTF-8", /*refused=*/true);
      }
      if (ec) return self->Fail(ec.message());
      bool more = true;
      if (self->_Ws.got_text()) {
        more = self->_Events.OnText(self->BufferText());
      } else {
        // Binary frames carry nothing for us, but they are a sign of life.
        self->_Events.OnSignOfLife();
      }
      // Emptied, not freed: the next message is read into the same memory.
      self->_Buffer.consume(self->_Buffer.size());
      if (self->_Detached) return;
      if (!more) {
        // Backpressure: no read until the session says that there is room.
        self->_Paused = true;
        return;
      }
      if (!self->_Turn.Running()) {
        // Read from the socket, not from what Beast held: most likely all that had come. The
        // session delivers it right after this turn of the loop, and the next read starts
        // after that (BeastTransport::RunOne): its first attempt, which mostly finds the
        // socket empty, is a system call that the handler need not wait for.
        self->_Events.OnBurstEnd();
        if (!self->_Detached) self->_ReadLater = self;
        return;
      }
      self->ReadNext();
    }
  };

  // Where the opening stands; only a connection through a proxy leaves kDirect.
  enum class Stage { kDirect, kReachingProxy, kAskingProxy, kTunnelled };

  const TransportOptions& _Options;
  const ProxyRoute* const _Proxy;  // the transport's; null: straight to the server
  const std::shared_ptr<LookupMailbox> _Mailbox;
  ReadLaterSlot& _ReadLater;  // the transport's
  SocketEvents& _Events;
  Ws _Ws;
  net::steady_timer _CloseTimer;
  beast::flat_buffer _Buffer;
  ImmediateCompletionExecutor _Turn;
  std::string _Outgoing;                       // the message being sent
  std::string _TunnelRequest;                  // the CONNECT request being sent
  std::unique_ptr<ProxyAnswer> _TunnelAnswer;  // its answer being read (into _Buffer)
  Stage _Stage = Stage::kDirect;
  bool _Opened = false;
  bool _Detached = false;  // closed, aborted or failed: no more events
  bool _PingOutstanding = false;
  bool _Paused = false;            // no read started because the session asked for none
  std::uint64_t _Completions = 0;  // of reads
};

class BeastTransport final : public Transport {
 public:
  explicit BeastTransport(const TransportOptions& options)
      : _Options(options), _Mailbox(std::make_shared<LookupMailbox>()) {
    zor::Lock lock(_Mailbox->mu);
    _Mailbox->ioc = &_Ioc;
  }
  ~BeastTransport() override {
    zor::Lock lock(_Mailbox->mu);
    _Mailbox->ioc = nullptr;
  }

  bool Prepare(std::string& why) override {
    if (!ChooseProxy(why)) return false;
    if (!_Options.endpoint.tls) return true;
    try {
      _Ssl.emplace(ssl::context::tls_client);
      _Ssl->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      _Ssl->set_verify_mode(ssl::verify_peer);
      // The certificates in the trust store are trust anchors for chains that end in them;
      // one that is not self-signed (a server's own certificate put there) anchors nothing.
      // That is OpenSSL's default; said here so that nobody turns partial chains on.
      X509_VERIFY_PARAM_clear_flags(SSL_CTX_get0_param(_Ssl->native_handle()),
                                    X509_V_FLAG_PARTIAL_CHAIN);
      if (_Options.caFile) {
        _Ssl->load_verify_file(*_Options.caFile);
      } else {
        _Ssl->set_default_verify_paths();
      }
      return true;
    } catch (const std::exception& e) {
      why = std::string("TLS setup failed: ") + e.what();
      _Ssl.reset();
      return false;
    }
  }

  // The environment's proxy variables for this server, as for an https (wss) or http (ws)
  // request. A proxy we cannot speak to fails the connect rather than going direct, which would
  // bypass what the user asked for.
  bool ChooseProxy(std::string& why) {
    const SocketEndpoint& ep = _Options.endpoint;
    const zor::proxy::Choice choice = zor::proxy::ChooseProxy(ep.tls ? "https" : "http", ep.host);
    switch (choice.kind) {
      case zor::proxy::Choice::Kind::NotSet:
        return true;
      case zor::proxy::Choice::Kind::Direct:
        Log(LogLevel::kInfo, "no proxy: %s names the server", choice.variable.c_str());
        return true;
      case zor::proxy::Choice::Kind::Invalid:
        why = "the proxy in " + choice.variable + " is no proxy URL";
        return false;
      case zor::proxy::Choice::Kind::Proxy:
        break;
    }
    const zor::proxy::ProxyServer& server = choice.server;
    const std::string name = Authority(server.host, std::to_string(server.port));
    if (server.scheme != "http") {
      why = "the " + server.scheme + " proxy " + name + " in " + choice.variable +
            " cannot be used: only http proxies are supported";
      return false;
    }
    _Proxy = ProxyRoute{server, name};
    Log(LogLevel::kInfo, "connecting through the proxy %s from %s", name.c_str(),
        choice.variable.c_str());
    return true;
  }

  void Post(std::function<void()> fn) override { net::post(_Ioc, std::move(fn)); }

  std::unique_ptr<Timer> MakeTimer() override { return std::make_unique<AsioTimer>(_Ioc); }

  std::shared_ptr<WebSocket> NewSocket(SocketEvents& events) override {
    if (_Ssl) {
      return std::make_shared<Link<TlsWs>>(_Options, _Proxy, _Mailbox, _ReadLater, events, _Ioc,
                                           *_Ssl);
    }
    return std::make_shared<Link<PlainWs>>(_Options, _Proxy, _Mailbox, _ReadLater, events, _Ioc);
  }

  bool RunOne() override {
    // A read that completes at once from what Beast holds is this turn; otherwise the read
    // waits for the socket with the rest of the loop.
    if (_ReadLater && std::exchange(_ReadLater, nullptr)->ReadNow()) return true;
    return _Ioc.run_one() != 0;
  }

  void Finish() override { _Guard.reset(); }

 private:
  const TransportOptions _Options;
  std::optional<ProxyRoute> _Proxy;  // set by Prepare, before any link refers to it
  std::optional<ssl::context> _Ssl;  // before the io_context: links refer to it
  net::io_context _Ioc{1};
  // After the io_context: a link in it must go before the io_context does.
  ReadLaterSlot _ReadLater;
  // Keeps the loop going between connections until Finish.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> _Guard{
      net::make_work_guard(_Ioc)};
  const std::shared_ptr<LookupMailbox> _Mailbox;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const TransportOptions& options) {
  return std::make_unique<BeastTransport>(options);
}

}  // namespace qem::notif
