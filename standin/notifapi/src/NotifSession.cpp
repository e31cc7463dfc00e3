// The WebSocket side of a session, on Boost.Beast. This is the only file of the library that
// includes Beast or Asio: they dominate the build time.
//
// A Session runs one io_context. While Connect opens it, the io_context runs on the caller's
// thread; afterwards only on the session's I/O thread. All members below that have no comment
// about locking are touched only by the thread that is running the io_context at that moment,
// so they need no lock; Core::mu guards the flags of the Session base class.
//
// A Link is one WebSocket connection (one TCP connection). Reconnecting makes a new Link; the
// old one lives on only until its pending operations have drained, each holding a reference.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "NotifDelivery.h"
#include "NotifProtocol.h"
#include "NotifReconnect.h"
#include "NotifSession.h"
#include "ZORSettings.h"

namespace qem::notif {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The plain socket on the io_context's own executor: every read of a notification goes through
// a few composed operations, and beast::tcp_stream would copy and destroy its type-erased
// executor in each and check an expiry that we never set. Every deadline is a timer of the
// link's own (connect timeout, ping interval, idle deadline, close handshake).
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using PlainWs = websocket::stream<Socket>;
using TlsWs = websocket::stream<beast::ssl_stream<Socket>>;

// How long a close waits for the server's answer to our close frame.
constexpr std::chrono::milliseconds kCloseHandshakeDeadline{1000};

class SessionImpl;

// Where a name lookup hands its answer back. Lookups run on a thread of their own because
// getaddrinfo cannot be cancelled: Asio's resolver would keep the io_context busy until the
// lookup returns, and destroying that io_context would wait for it too, so a name server that
// does not answer would hold Connect far beyond its timeout. The session closes the mailbox
// before its io_context goes; an answer that comes later is dropped.
struct LookupMailbox {
  std::mutex mu;
  net::io_context* ioc = nullptr;  // guarded by mu; null once the session is being destroyed
};

// Runs the completions of the reads that finish at once, on behalf of the io_context. Most
// reads do: notifications come in bursts, many to a TCP segment, and Beast takes them out of
// its buffer one message per read. It must not call such a completion inside the read's
// initiation, so it posts it, and the io_context polls its sockets (a system call) before it
// gets to it, once per message. Instead the read loop holds the completion here and calls it
// itself as soon as the initiation has returned: still outside the initiation, on the same
// thread, in the same order, only without the round trip. Only completions posted while the
// loop runs on the io_context's thread are held, one at a time, and only if they fit; any other
// goes to the io_context as before. Handlers bound to executor() get this treatment.
class ReadTurn {
 public:
  class Executor {
   public:
    explicit Executor(ReadTurn& turn) noexcept : turn_(&turn) {}
    net::execution_context& context() const noexcept { return turn_->ioc_; }
    void on_work_started() const noexcept {}
    void on_work_finished() const noexcept {}
    template <class F, class A>
    void dispatch(F&& f, const A& a) const {
      if (!turn_->OnIoThread()) return turn_->ioc_.get_executor().post(std::forward<F>(f), a);
      std::decay_t<F> local(std::forward<F>(f));
      local();
    }
    template <class F, class A>
    void post(F&& f, const A& a) const {
      turn_->Post(std::forward<F>(f), a);
    }
    template <class F, class A>
    void defer(F&& f, const A& a) const {
      turn_->Post(std::forward<F>(f), a);
    }

   private:
    ReadTurn* turn_;
  };

  explicit ReadTurn(net::io_context& ioc) : ioc_(ioc) {}
  ~ReadTurn() {
    if (held_ != nullptr) held_(storage_, false);
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;

  Executor executor() noexcept { return Executor(*this); }
  // True inside Run: a read started now is taken care of by the loop further up.
  bool Running() const noexcept { return inTurn_; }

  // Calls `start`, which starts a read whose handler is bound to executor(), then each held
  // completion until a read does not finish at once. Called again from within such a
  // completion it only starts the read: the loop further up takes care of the rest.
  template <class Start>
  void Run(Start&& start) {
    if (inTurn_) return start();
    inTurn_ = true;
    struct Reset {
      ReadTurn& t;
      ~Reset() {
        t.inTurn_ = false;
        if (t.held_ != nullptr) std::exchange(t.held_, nullptr)(t.storage_, false);
      }
    } reset{*this};
    start();
    while (held_ != nullptr) std::exchange(held_, nullptr)(storage_, true);
  }

 private:
  static constexpr std::size_t kSlotBytes = 256;

  bool OnIoThread() const { return ioc_.get_executor().running_in_this_thread(); }

  template <class F, class A>
  void Post(F&& f, const A& a) {
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= kSlotBytes && alignof(Fn) <= alignof(std::max_align_t)) {
      // OnIoThread first: the flags belong to the io_context's thread.
      if (OnIoThread() && inTurn_ && held_ == nullptr) {
        new (storage_) Fn(std::forward<F>(f));
        // Moved out and destroyed before the call, so that the call can hold the next one.
        held_ = [](void* p, bool call) {
          Fn* held = static_cast<Fn*>(p);
          if (!call) return held->~Fn();
          Fn local(std::move(*held));
          held->~Fn();
          local();
        };
        return;
      }
    }
    ioc_.get_executor().post(std::forward<F>(f), a);
  }

  net::io_context& ioc_;
  bool inTurn_ = false;
  void (*held_)(void*, bool) = nullptr;  // calls or only destroys what storage_ holds
  alignas(std::max_align_t) unsigned char storage_[kSlotBytes];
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

class LinkBase : public std::enable_shared_from_this<LinkBase> {
 public:
  virtual ~LinkBase() = default;
  // Resolve, connect, handshakes, hello, "ready"; reports through SessionImpl::OnOpened.
  virtual void Open() = 0;
  // Ends an Open in progress as failed.
  virtual void FailOpen(const char* why) = 0;
  // Starts reading (unless the delivery queue is full), pinging and watching for silence.
  virtual void StartLive() = 0;
  // Reads again after the delivery queue made room.
  virtual void ResumeReading() = 0;
  // Close frame, bounded wait for the answer, then the socket is closed.
  virtual void Close() = 0;
};

class SessionImpl final : public Session {
 public:
  SessionImpl(std::shared_ptr<Core> core, ConnectParams params, const Settings& settings)
      : Session(std::move(core)),
        settings_(settings),
        params_(std::move(params)),
        backoff_(ioc_),
        queue_(DeliveryQueue::Limits{settings.queueMaxCount, settings.queueMaxBytes},
               [this] { net::post(ioc_, [this] { OnQueueRoom(); }); }),
        mailbox_(std::make_shared<LookupMailbox>()),
        policy_(settings.reconnectMin, settings.reconnectMax, std::random_device{}()) {
    mailbox_->ioc = &ioc_;
  }

  ~SessionImpl() override {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->ioc = nullptr;
  }

  bool Open() override {
    if (params_.endpoint.tls && !PrepareTls()) return false;
    link_ = MakeLink();
    link_->Open();
    ioc_.run();
    ioc_.restart();
    if (!openOk_) link_.reset();
    return openOk_;
  }

  void AbortOpen() override {
    net::post(ioc_, [this] {
      if (!started_ && link_) link_->FailOpen("connect cancelled");
    });
  }

  void RunIo() override {
    started_ = true;
    guard_.emplace(net::make_work_guard(ioc_));
    link_->StartLive();
    ioc_.run();
  }

  void RunDelivery() override {
    queue_.Run([this](std::string_view text) { DeliverFrame(text); });
  }

  void ReconnectNow() override {
    net::post(ioc_, [this] {
      // An attempt in progress serves the request when it ends (OnOpened).
      if (!started_ || closingLocal_ || link_) return;
      backoff_.cancel();
      StartAttempt();
    });
  }

  std::chrono::milliseconds ConnectTimeout() const override { return settings_.connectTimeout; }

  void BeginClose() override {
    // Directly, not through the io_context: delivery must stop even if the I/O never ran.
    queue_.Stop();
    net::post(ioc_, [this] {
      closingLocal_ = true;
      backoff_.cancel();
      // Taken out first, so that the link's own events during Close are not listened to.
      const std::shared_ptr<LinkBase> link = std::move(link_);
      link_.reset();
      if (link) link->Close();
      guard_.reset();
    });
  }

  // Events of the links; a link that is no longer the current one is not listened to.
  void OnOpened(LinkBase* link, bool ok) {
    if (link != link_.get()) return;
    if (!started_) {
      openOk_ = ok;
      if (ok) policy_.Up(Clock::now());
      return;
    }
    if (!ok) {
      link_.reset();
      // A Connect that asked for an attempt while this one, begun before, was under way gets
      // one of its own now.
      if (core->AttemptEnded(*this, attemptTicket_, false) && !closingLocal_) {
        return StartAttempt();
      }
      ScheduleReconnect();
      return;
    }
    policy_.Up(Clock::now());
    link_->StartLive();
    core->AttemptEnded(*this, attemptTicket_, true);
    Log(LogLevel::kInfo, "reconnected");
  }

  void OnLost(LinkBase* link, const std::string& why) {
    if (link != link_.get() || closingLocal_) return;
    Log(LogLevel::kInfo, "connection lost: %s", why.c_str());
    core->SetUp(*this, false);
    link_.reset();
    policy_.Lost(Clock::now());
    ScheduleReconnect();
  }

  // `text` is the link's read buffer; the delivery queue keeps a copy.
  void OnFrame(LinkBase* link, std::string_view text) {
    if (link != link_.get() || closingLocal_) return;
    try {
      if (!queue_.Push(text)) readingPaused_ = true;
    } catch (const std::bad_alloc&) {
      Log(LogLevel::kError, "frame dropped: out of memory");
    }
  }

  // The delivery queue is full: the current link, and a new one after a loss, read nothing
  // until it has made room.
  bool ReadingPaused() const { return readingPaused_; }
  // Pushes since the last flush reach the delivery thread.
  void FlushDelivery() { queue_.Flush(); }

  const Settings& settings() const { return settings_; }
  const ConnectParams& params() const { return params_; }
  const std::shared_ptr<LookupMailbox>& mailbox() const { return mailbox_; }

 private:
  bool PrepareTls() {
    try {
      ssl_.emplace(ssl::context::tls_client);
      ssl_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      ssl_->set_verify_mode(ssl::verify_peer);
      // The certificates in the trust store are trust anchors for chains that end in them;
      // one that is not self-signed (a server's own certificate put there) anchors nothing.
      // That is OpenSSL's default; said here so that nobody turns partial chains on.
      X509_VERIFY_PARAM_clear_flags(SSL_CTX_get0_param(ssl_->native_handle()),
                                    X509_V_FLAG_PARTIAL_CHAIN);
      const std::optional<std::string> bundle = zor::settings::EnvironmentValue("SSL_CERT_FILE");
      if (bundle && !bundle->empty()) {
        ssl_->load_verify_file(*bundle);
      } else {
        ssl_->set_default_verify_paths();
      }
      return true;
    } catch (const std::exception& e) {
      Log(LogLevel::kError, "TLS setup failed: %s", e.what());
      ssl_.reset();
      return false;
    }
  }

  std::shared_ptr<LinkBase> MakeLink();

  // On the delivery thread.
  void DeliverFrame(std::string_view text) {
    ParseServerFrame(text, frame_);
    if (frame_.kind != ServerFrame::Kind::kNotification) {
      Log(LogLevel::kDebug, "frame ignored: %.*s", static_cast<int>(text.size()), text.data());
      return;
    }
    Log(LogLevel::kDebug, "notification key=%s payload=%s", frame_.key.c_str(),
        frame_.payload.c_str());
    core->Deliver(*this, frame_.payload, frame_.key);
  }

  void OnQueueRoom() {
    readingPaused_ = false;
    if (link_ && !closingLocal_) link_->ResumeReading();
  }

  void ScheduleReconnect() {
    if (closingLocal_) return;
    const std::chrono::milliseconds delay = policy_.NextDelay();
    Log(LogLevel::kInfo, "reconnecting in %lld ms", static_cast<long long>(delay.count()));
    backoff_.expires_after(delay);
    backoff_.async_wait([this](error_code ec) {
      // A link already there was opened at a Connect's request while this wait was ending.
      if (ec || closingLocal_ || link_) return;
      StartAttempt();
    });
  }

  void StartAttempt() {
    attemptTicket_ = core->AttemptStarting(*this);
    link_ = MakeLink();
    link_->Open();
  }

  const Settings settings_;
  const ConnectParams params_;
  std::optional<ssl::context> ssl_;  // before the io_context: links may refer to it
  net::io_context ioc_{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  net::steady_timer backoff_;
  std::shared_ptr<LinkBase> link_;
  DeliveryQueue queue_;
  bool readingPaused_ = false;
  const std::shared_ptr<LookupMailbox> mailbox_;
  bool started_ = false;  // RunIo has begun: Open's result is in, reconnects are ours
  bool openOk_ = false;
  bool closingLocal_ = false;
  ReconnectPolicy policy_;
  std::uint64_t attemptTicket_ = 0;  // the Connect requests the attempt under way serves
  ServerFrame frame_;  // delivery thread only: the last frame parsed, kept for its capacity
};

template <class Ws>
class Link final : public LinkBase {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

 public:
  template <class... StreamArgs>
  Link(SessionImpl& session, net::io_context& ioc, StreamArgs&... streamArgs)
      : s_(session),
        ws_(ioc, streamArgs...),
        deadline_(ioc),
        pingTimer_(ioc),
        idleTimer_(ioc),
        turn_(ioc) {}

  void Open() override {
    const SocketEndpoint& ep = s_.params().endpoint;
    deadline_.expires_after(s_.settings().connectTimeout);
    deadline_.async_wait([self = Self()](error_code ec) {
      if (!ec) self->FailOpen("connect timed out");
    });
    if (ep.hostIsIpLiteral) {
      error_code ec;
      const auto address = net::ip::make_address(ep.host, ec);
      if (ec) return FailOpen("bad address");
      const tcp::endpoint target(address, static_cast<unsigned short>(std::stoi(ep.port)));
      beast::get_lowest_layer(ws_).async_connect(
          target, [self = Self()](error_code e) { self->OnConnected(e); });
      return;
    }
    StartLookup(ep.host, ep.port);
  }

  void FailOpen(const char* why) override {
    if (phase_ != Phase::kOpening) return;
    phase_ = Phase::kDead;
    Log(LogLevel::kError, "connect failed: %s", why);
    deadline_.cancel();
    CloseSocket();
    s_.OnOpened(this, false);
  }

  void StartLive() override {
    if (phase_ != Phase::kReady) return;
    phase_ = Phase::kLive;
    lastRx_ = Clock::now();
    // Pongs (and pings, and the close frame) are signs of life too.
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { lastRx_ = Clock::now(); });
    if (s_.ReadingPaused()) {
      paused_ = true;
    } else {
      ReadNext();
    }
    SchedulePing();
    ArmIdle();
  }

  void ResumeReading() override {
    if (phase_ != Phase::kLive || !paused_) return;
    paused_ = false;
    // The server was not silent while we did not read: its silence counts from now.
    lastRx_ = Clock::now();
    ReadNext();
  }

  void Close() override {
    if (phase_ == Phase::kOpening) return FailOpen("closed");
    if (phase_ != Phase::kLive && phase_ != Phase::kReady) return;
    phase_ = Phase::kClosing;
    pingTimer_.cancel();
    idleTimer_.cancel();
    deadline_.expires_after(kCloseHandshakeDeadline);
    deadline_.async_wait([self = Self()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
    ws_.async_close(websocket::close_code::normal, [self = Self()](error_code) {
      self->phase_ = Phase::kDead;
      self->deadline_.cancel();
      self->CloseSocket();
    });
  }

 private:
  enum class Phase { kOpening, kReady, kLive, kClosing, kDead };

  std::shared_ptr<Link> Self() { return std::static_pointer_cast<Link>(shared_from_this()); }

  // Ends the pending operations on the socket, which then complete with an error.
  void CloseSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  std::string_view BufferText() const {
    const auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // The lookup runs on a detached thread with an io_context of its own (see LookupMailbox);
  // its answer comes back to this link's io_context as OnResolved, if the session still
  // exists and the link is still opening by then. The deadline bounds the wait for it.
  void StartLookup(const std::string& host, const std::string& port) {
    DetachedThreadStarted();
    try {
      std::thread([host, port, mailbox = s_.mailbox(),
                   weak = std::weak_ptr<Link>(Self())]() mutable {
        error_code ec;
        tcp::resolver::results_type results;
        {
          net::io_context lookupIoc(1);
          tcp::resolver resolver(lookupIoc);
          results = resolver.resolve(host, port, ec);
        }
        {
          std::lock_guard<std::mutex> lock(mailbox->mu);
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
    if (phase_ != Phase::kOpening) return;
    if (ec || results.empty()) return FailOpen("name not resolved");
    net::async_connect(
        beast::get_lowest_layer(ws_), results,
        [self = Self()](error_code e, const tcp::endpoint&) { self->OnConnected(e); });
  }

  void OnConnected(error_code ec) {
    if (phase_ != Phase::kOpening) return;
    if (ec) return FailOpen("TCP connect failed");
    // Notifications are small and latency matters more than packet count.
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      const SocketEndpoint& ep = s_.params().endpoint;
      auto& tls = ws_.next_layer();
      // SNI carries host names only; an IP literal is checked against the certificate's
      // IP addresses by the verification below.
      if (!ep.hostIsIpLiteral &&
          SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()) != 1) {
        return FailOpen("TLS server name not set");
      }
      tls.set_verify_mode(ssl::verify_peer);
      if (!ExpectPeerName(tls.native_handle(), ep)) return FailOpen("TLS server name not set");
      tls.async_handshake(ssl::stream_base::client, [self = Self()](error_code e) {
        if (self->phase_ != Phase::kOpening) return;
        if (e) {
          const long verified = SSL_get_verify_result(self->ws_.next_layer().native_handle());
          const std::string why = verified != X509_V_OK
                                      ? std::string("TLS certificate refused: ") +
                                            X509_verify_cert_error_string(verified)
                                      : "TLS handshake failed: " + e.message();
          return self->FailOpen(why.c_str());
        }
        self->WebSocketHandshake();
      });
    } else {
      WebSocketHandshake();
    }
  }

  void WebSocketHandshake() {
    ws_.read_message_max(s_.settings().maxFrameBytes);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "QEMOmniNotifApi");
    }));
    const SocketEndpoint& ep = s_.params().endpoint;
    ws_.async_handshake(ep.hostHeader, ep.target, [self = Self()](error_code ec) {
      if (self->phase_ != Phase::kOpening) return;
      if (ec) return self->FailOpen("WebSocket handshake failed");
      self->SendHello();
    });
  }

  void SendHello() {
    ws_.text(true);
    ws_.async_write(net::buffer(s_.params().hello), [self = Self()](error_code ec, std::size_t) {
      if (self->phase_ != Phase::kOpening) return;
      if (ec) return self->FailOpen("hello not sent");
      self->AwaitReady();
    });
  }

  void AwaitReady() {
    ws_.async_read(buffer_, [self = Self()](error_code ec, std::size_t) {
      if (self->phase_ != Phase::kOpening) return;
      if (ec) return self->FailOpen("no answer to the hello");
      const ServerFrame frame = self->ws_.got_text()
                                    ? ParseServerFrame(self->BufferText())
                                    : ServerFrame{ServerFrame::Kind::kIgnored, {}, {}, {}};
      self->buffer_.consume(self->buffer_.size());
      switch (frame.kind) {
        case ServerFrame::Kind::kReady:
          self->phase_ = Phase::kReady;
          self->deadline_.cancel();
          self->s_.OnOpened(self.get(), true);
          return;
        case ServerFrame::Kind::kError:
          Log(LogLevel::kError, "server refused the hello: %s", frame.message.c_str());
          return self->FailOpen("refused by the server");
        case ServerFrame::Kind::kIgnored:
        case ServerFrame::Kind::kNotification:
          // Nothing is delivered before "ready".
          return self->AwaitReady();
      }
    });
  }

  void ReadNext() {
    // The last completion that turn_ runs may hold the last reference to this link; turn_ must
    // outlive its loop.
    const std::shared_ptr<Link> self = Self();
    const bool outermost = !turn_.Running();
    turn_.Run([&] { ws_.async_read(buffer_, net::bind_executor(turn_.executor(), OnRead{self})); });
    // The loop is done with what had come in; the I/O thread now waits for the socket.
    if (outermost) s_.FlushDelivery();
  }

  struct OnRead {
    std::shared_ptr<Link> self;
    void operator()(error_code ec, std::size_t) const {
      if (self->phase_ != Phase::kLive) return;
      if (ec) {
        return self->Lose(ec == websocket::error::message_too_big ? "frame over the size limit"
                                                                  : ec.message());
      }
      // Binary frames carry nothing for us.
      if (self->ws_.got_text()) {
        self->s_.OnFrame(self.get(), self->BufferText());
      }
      self->lastRx_ = Clock::now();
      // Emptied, not freed: the next message is read into the same memory.
      self->buffer_.consume(self->buffer_.size());
      if (self->phase_ != Phase::kLive) return;
      if (self->s_.ReadingPaused()) {
        // Backpressure: no read until the delivery queue has made room.
        self->paused_ = true;
        return;
      }
      self->ReadNext();
    }
  };

  void SchedulePing() {
    pingTimer_.expires_after(s_.settings().pingInterval);
    pingTimer_.async_wait([self = Self()](error_code ec) {
      if (ec || self->phase_ != Phase::kLive) return;
      if (!self->pingOutstanding_) {
        self->pingOutstanding_ = true;
        self->ws_.async_ping({}, [self](error_code e) {
          self->pingOutstanding_ = false;
          // While reading is paused, a failed ping is the only sign that the link is gone.
          if (e && e != net::error::operation_aborted) self->Lose("ping failed: " + e.message());
        });
      }
      self->SchedulePing();
    });
  }

  // The idle timer is set for the moment the deadline would pass if nothing more arrived; when
  // it fires early because something did arrive, it is simply set again.
  void ArmIdle() {
    idleTimer_.expires_at(lastRx_ + s_.settings().idleTimeout);
    idleTimer_.async_wait([self = Self()](error_code ec) {
      if (ec || self->phase_ != Phase::kLive) return;
      // Not reading, we cannot see what the server sends: our pause is not its silence.
      if (self->paused_) self->lastRx_ = Clock::now();
      if (Clock::now() - self->lastRx_ >= self->s_.settings().idleTimeout) {
        return self->Lose("nothing received within the idle timeout");
      }
      self->ArmIdle();
    });
  }

  void Lose(const std::string& why) {
    if (phase_ != Phase::kLive) return;
    phase_ = Phase::kDead;
    pingTimer_.cancel();
    idleTimer_.cancel();
    CloseSocket();
    s_.OnLost(this, why);
  }

  SessionImpl& s_;
  Ws ws_;
  net::steady_timer deadline_;
  net::steady_timer pingTimer_;
  net::steady_timer idleTimer_;
  beast::flat_buffer buffer_;
  ReadTurn turn_;
  Phase phase_ = Phase::kOpening;
  bool pingOutstanding_ = false;
  bool paused_ = false;  // live, and no read started because the delivery queue is full
  Clock::time_point lastRx_;
};

std::shared_ptr<LinkBase> SessionImpl::MakeLink() {
  if (ssl_) return std::make_shared<Link<TlsWs>>(*this, ioc_, *ssl_);
  return std::make_shared<Link<PlainWs>>(*this, ioc_);
}

}  // namespace

std::shared_ptr<Session> MakeSession(std::shared_ptr<Core> core, ConnectParams params,
                                     const Settings& settings) {
  return std::make_shared<SessionImpl>(std::move(core), std::move(params), settings);
}

}  // namespace qem::notif
