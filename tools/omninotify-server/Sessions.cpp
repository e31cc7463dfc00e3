#include "Sessions.h"

#include <ZORMutex.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zor::devserver {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::size_t kMaxBodyBytes = 1024 * 1024;   // REST bodies
constexpr std::size_t kMaxFrameBytes = 1024 * 1024;  // frames from clients
constexpr std::chrono::seconds kHttpTimeout{30};
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::milliseconds kStopGrace{1000};
// After a failed accept (descriptors exhausted, say), the pause before the next one.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often an idle event stream gets a comment, so that a peer that went away is noticed.
constexpr std::chrono::seconds kKeepAliveInterval{15};

// Anything the shutdown must be able to close.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;  // orderly
  virtual void Abort() = 0;  // at once
};

// An open event stream: takes the state to send, as an event.
class StateStream {
 public:
  virtual ~StateStream() = default;
  virtual void Push(std::shared_ptr<const std::string> event) = 0;
};

// What the sessions need of the transport, on the I/O thread.
struct SessionContext {
  SessionContext(const ServerOptions& o, SubscriptionBook& b, const ServerLog& l,
                 net::io_context& io)
      : options(o), book(b), log(l), ioc(io) {}

  const ServerOptions& options;
  SubscriptionBook& book;
  const ServerLog& log;
  const Routes* routes = nullptr;
  net::io_context& ioc;
  std::vector<std::weak_ptr<Closable>> tracked;     // every session, for the shutdown
  std::vector<std::weak_ptr<StateStream>> streams;  // the open event streams
  std::atomic<std::size_t> streamCount{0};          // streams' size, for other threads

  void Track(const std::shared_ptr<Closable>& c) {
    tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                 [](const std::weak_ptr<Closable>& w) { return w.expired(); }),
                  tracked.end());
    tracked.push_back(c);
  }

  // The streams still open, the expired ones forgotten.
  std::vector<std::shared_ptr<StateStream>> OpenStreams() {
    std::vector<std::shared_ptr<StateStream>> open;
    for (const auto& weak : streams) {
      if (auto stream = weak.lock()) open.push_back(std::move(stream));
    }
    streams.assign(open.begin(), open.end());
    streamCount = streams.size();
    return open;
  }

  void AddStream(const std::shared_ptr<StateStream>& stream) {
    OpenStreams();
    streams.push_back(stream);
    streamCount = streams.size();
  }
};

std::string AddressOf(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return {};
  const std::string host = remote.address().to_string();
  return (remote.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(remote.port());
}

// A notification client's WebSocket: its hello, then what the book gives it to send, through a
// queue of its own, one write at a time.
template <class Stream>
class WebSocketSession final : public ClientLink,
                               public Closable,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(SessionContext& context, Stream&& stream, std::string address)
      : context_(context),
        ws_(std::move(stream)),
        helloTimer_(context.ioc),
        address_(std::move(address)) {}

  void Accept(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHandshakeTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(kMaxFrameBytes);
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_) return self->Abort();
      self->open_ = true;
      self->AwaitHello();
      self->ReadHello();
    });
  }

  // From any thread: the frame waits for the I/O thread.
  void Deliver(std::shared_ptr<const std::string> frame, bool binary) override {
    net::post(context_.ioc, [self = this->shared_from_this(), frame = std::move(frame), binary] {
      self->Send(frame, binary);
    });
  }

  // The server stops.
  void Close() override {
    if (leaving_.empty()) leaving_ = "the server stops";
    Close(websocket::close_code::going_away);
  }

  void Abort() override {
    closed_ = true;
    helloTimer_.cancel();
    DropQueue();
    Leave("connection closed");
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void Send(std::shared_ptr<const std::string> data, bool binary) {
    if (closed_) return;
    queuedBytes_ += data->size();
    queue_.emplace_back(std::move(data), binary);
    const ServerOptions& o = context_.options;
    if (queue_.size() > o.maxQueueFrames || queuedBytes_ > o.maxQueueBytes) {
      // A client that does not read as fast as it is sent to would make the queue grow
      // without bound; cut it off and let it reconnect.
      leaving_ = std::to_string(queue_.size()) + " frames (" + std::to_string(queuedBytes_) +
                 " bytes) waiting to be sent, over the send-queue limit";
      return Abort();
    }
    if (!writing_) WriteNext();
  }

  void Close(websocket::close_reason reason) {
    if (closed_) return;
    if (!open_) return Abort();
    closed_ = true;
    helloTimer_.cancel();
    ws_.async_close(reason, [self = this->shared_from_this()](error_code) { self->Abort(); });
  }

  // A client that never says hello would otherwise hold its descriptor for ever.
  void AwaitHello() {
    helloTimer_.expires_after(context_.options.helloTimeout);
    helloTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_ || self->helloDone_) return;
      const std::string ms = std::to_string(self->context_.options.helloTimeout.count());
      self->context_.log.Note("no hello within " + ms + " ms: connection closed");
      self->Close(websocket::close_reason(websocket::close_code::policy_error,
                                          "no hello within " + ms + " ms"));
    });
  }

  void ReadHello() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->helloDone_ = true;
      self->helloTimer_.cancel();
      if (ec) return;
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->OnHello(text);
    });
  }

  void OnHello(const std::string& text) {
    Checked<ClientInfo> hello = CheckHello(text, ws_.got_text());
    if (!hello.ok()) {
      context_.log.Note("hello refused: " + hello.problem);
      closeAfterWrites_ = true;
      Send(std::make_shared<const std::string>(ErrorFrame(hello.problem)), false);
      return;
    }
    ClientInfo& info = hello.value;
    info.address = address_;
    info.connectedAt = std::chrono::system_clock::now();
    who_ = "(user " + info.user + ", platform " + info.platformID + ")";
    id_ = context_.book.Add(this->shared_from_this(), std::move(info));
    who_ = "client " + std::to_string(id_) + " " + who_;
    context_.log.Note(who_ + " connected");
    Send(std::make_shared<const std::string>(ReadyFrame()), false);
    ReadLoop();
  }

  // A client whose hello was accepted leaves the book, once, and the log says why: the server's
  // own reason when it ended the connection, else what ended it.
  void Leave(const std::string& what) {
    if (id_ == 0) return;
    context_.log.Note(who_ + " disconnected: " + (leaving_.empty() ? what : leaving_));
    context_.book.Remove(id_);
    id_ = 0;
  }

  void ReadLoop() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        if (ec == websocket::error::closed) {
          const websocket::close_reason& reason = self->ws_.reason();
          self->Leave("closed by the client (code " + std::to_string(reason.code) +
                      (reason.reason.empty()
                           ? std::string()
                           : ", " + std::string(reason.reason.data(), reason.reason.size())) +
                      ")");
        } else {
          self->Leave(ec.message());
        }
        return;
      }
      self->buffer_.consume(self->buffer_.size());  // clients have nothing more to say
      self->ReadLoop();
    });
  }

  // Empties the queue, except for the frame being written: Beast holds on to it until the
  // write's handler has run.
  void DropQueue() {
    const bool keepFront = writing_ && !queue_.empty();
    queue_.erase(queue_.begin() + (keepFront ? 1 : 0), queue_.end());
    queuedBytes_ = keepFront ? queue_.front().first->size() : 0;
  }

  void WriteNext() {
    if (queue_.empty()) {
      if (closeAfterWrites_) Close();
      return;
    }
    writing_ = true;
    ws_.text(!queue_.front().second);
    ws_.async_write(net::buffer(*queue_.front().first),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->queuedBytes_ -= self->queue_.front().first->size();
                      self->queue_.pop_front();
                      if (ec) return self->DropQueue();
                      self->WriteNext();
                    });
  }

  SessionContext& context_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer helloTimer_;
  const std::string address_;
  std::deque<std::pair<std::shared_ptr<const std::string>, bool>> queue_;
  std::size_t queuedBytes_ = 0;  // the sizes of the frames in queue_, the one being written too
  std::string who_;              // "client ID (user U, platform P)", for the log
  std::string leaving_;          // why the server ends the connection, when it does
  bool helloDone_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool closeAfterWrites_ = false;
  bool open_ = false;  // the WebSocket handshake is done
  std::uint64_t id_ = 0;
};

// The console's event stream: a response without an end, an event with the whole state first
// and after every change, a comment when idle. It ends when the peer goes or a write fails.
template <class Stream>
class EventStreamSession final : public Closable,
                                 public StateStream,
                                 public std::enable_shared_from_this<EventStreamSession<Stream>> {
 public:
  EventStreamSession(SessionContext& context, Stream&& stream, std::string address)
      : context_(context),
        stream_(std::move(stream)),
        keepAlive_(context.ioc),
        log_(context.log),
        address_(std::move(address)) {
    log_.Note("event stream opened for " + address_);
  }
  // The log, not the context, which may be gone when the I/O context drops its last handlers.
  ~EventStreamSession() override { log_.Note("event stream closed for " + address_); }

  void Start(const HttpAnswer& answer, unsigned version) {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
    res->set(http::field::server, "omninotify-server");
    res->set(http::field::content_type, answer.contentType);
    for (const auto& [field, value] : answer.headers) res->set(field, value);
    // No length: the body goes on until the connection closes.
    res->keep_alive(false);
    writing_ = true;
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->Abort();
                        // A read takes the deadline in force when it begins: the one that waits
                        // for the peer to go has none, each write has its own.
                        beast::get_lowest_layer(self->stream_).expires_never();
                        self->WatchForEnd();
                        self->KeepAlive();
                        self->WriteNext();
                      });
    Push(std::make_shared<const std::string>(StateEvent(context_.book.StateJson())));
  }

  // Only the newest state waits: an older one still waiting is dropped.
  void Push(std::shared_ptr<const std::string> event) override {
    if (closed_) return;
    waiting_ = std::move(event);
    if (!writing_) WriteNext();
  }

  void Close() override { Abort(); }
  void Abort() override {
    closed_ = true;
    keepAlive_.cancel();
    beast::get_lowest_layer(stream_).close();
  }

 private:
  void WriteNext() {
    if (closed_ || writing_ || !waiting_) return;
    auto event = std::move(waiting_);
    writing_ = true;
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    net::async_write(stream_, net::buffer(*event),
                     [self = this->shared_from_this(), event](error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->Abort();
                       self->WriteNext();
                     });
  }

  // The peer says nothing more; a read ends when it goes away.
  void WatchForEnd() {
    stream_.async_read_some(net::buffer(discard_),
                            [self = this->shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->Abort();
                              self->WatchForEnd();
                            });
  }

  void KeepAlive() {
    keepAlive_.expires_after(kKeepAliveInterval);
    keepAlive_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      if (!self->waiting_) self->Push(std::make_shared<const std::string>(KeepAliveEvent()));
      self->KeepAlive();
    });
  }

  SessionContext& context_;
  Stream stream_;
  net::steady_timer keepAlive_;
  const ServerLog& log_;
  const std::string address_;  // the peer's, for the log
  std::shared_ptr<const std::string> waiting_;
  char discard_[512];
  bool writing_ = false;
  bool closed_ = false;
};

std::optional<std::string> FieldOf(const http::request<http::string_body>& req, http::field f) {
  const auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value().data(), it->value().size());
}

// One HTTP connection: requests read one after another, each answered by the routes, until the
// peer closes, a timeout passes, or a WebSocket takes the connection over.
template <class Stream>
class HttpSession final : public Closable,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class... Args>
  HttpSession(SessionContext& context, tcp::socket&& socket, Args&... args)
      : context_(context), address_(AddressOf(socket)), stream_(std::move(socket), args...) {}

  void Run() {
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (ec) return self->Abort();
                                self->Read();
                              });
    } else {
      Read();
    }
  }

  void Close() override { Abort(); }
  void Abort() override {
    closed_ = true;
    beast::get_lowest_layer(stream_).close();
  }

 private:
  void Read() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec == http::error::end_of_stream) return Abort();
    HttpAnswer refusal;
    if (ec == http::error::body_limit) {
      refusal.status = 413;
      refusal.body = ErrorBody("body too large");
      return Respond(std::move(refusal), 11, false);
    }
    if (ec == http::error::header_limit) {
      refusal.status = 431;
      refusal.body = ErrorBody("header too large");
      return Respond(std::move(refusal), 11, false);
    }
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
      refusal.status = 400;
      refusal.body = ErrorBody("malformed request");
      return Respond(std::move(refusal), 11, false);
    }
    if (ec) return Abort();

    http::request<http::string_body> req = parser_->release();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.host = FieldOf(req, http::field::host);
    request.origin = FieldOf(req, http::field::origin);
    request.upgrade = websocket::is_upgrade(req);
    request.body = std::move(req.body());
    HttpAnswer answer = context_.routes->Answer(request);
    if (answer.then == HttpAnswer::Then::openNotificationSocket) {
      beast::get_lowest_layer(stream_).expires_never();
      auto ws = std::make_shared<WebSocketSession<Stream>>(context_, std::move(stream_),
                                                           std::move(address_));
      context_.Track(ws);
      ws->Accept(std::move(req));
      return;
    }
    if (answer.then == HttpAnswer::Then::streamState) {
      auto stream = std::make_shared<EventStreamSession<Stream>>(context_, std::move(stream_),
                                                                 std::move(address_));
      context_.Track(stream);
      context_.AddStream(stream);
      stream->Start(answer, req.version());
      return;
    }
    Respond(std::move(answer), req.version(), req.keep_alive());
  }

  void Respond(HttpAnswer answer, unsigned version, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), version);
    res->set(http::field::server, "omninotify-server");
    res->set(http::field::content_type, answer.contentType);
    for (const auto& [field, value] : answer.headers) res->set(field, value);
    res->keep_alive(keepAlive);
    res->body() = std::move(answer.body);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->Abort();
                        self->Read();
                      });
  }

  SessionContext& context_;
  std::string address_;  // the peer's, for the console
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool closed_ = false;
};

class BeastTransport final : public Transport {
 public:
  BeastTransport(const ServerOptions& options, SubscriptionBook& book, const ServerLog& log)
      : options_(options), log_(log), context_(options, book, log, ioc_) {}
  ~BeastTransport() override { Stop(); }

  bool Listen(std::string* error) override;
  const std::string& BaseUrl() const override { return baseUrl_; }
  std::uint16_t Port() const override { return port_; }
  void Run(const Routes& routes) override;
  void Stop() override;
  void SetSilent(bool silent) override;
  void StateChanged() override;

 private:
  void RefreshStreams();

  void Accept();
  void Shutdown();
  void AwaitClosed(std::chrono::steady_clock::time_point deadline);

  const ServerOptions& options_;
  const ServerLog& log_;
  std::optional<ssl::context> sslContext_;  // before the io_context, which may outlive streams
  net::io_context ioc_{1};
  SessionContext context_;  // I/O thread only, once running
  std::string baseUrl_;
  std::uint16_t port_ = 0;
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer acceptRetry_{ioc_};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::thread thread_;
  // I/O thread only.
  bool acceptFailing_ = false;  // since the last accept that worked
  bool stoppingIo_ = false;
  std::optional<net::steady_timer> graceTimer_;
  std::atomic<bool> refreshPosted_{false};  // a RefreshStreams waits on the I/O thread

  Mutex silenceMu_;
  std::condition_variable silenceChanged_;
  bool silent_ ZOR_GUARDED_BY(silenceMu_) = false;
  bool stopping_ ZOR_GUARDED_BY(silenceMu_) = false;
};

bool BeastTransport::Listen(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  const bool tls = !options_.certFile.empty() || !options_.keyFile.empty();
  if (tls) {
    if (options_.certFile.empty() || options_.keyFile.empty()) {
      return fail("TLS needs both a certificate and a key");
    }
    try {
      sslContext_.emplace(ssl::context::tls_server);
      sslContext_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1);
      sslContext_->use_certificate_chain_file(options_.certFile);
      sslContext_->use_private_key_file(options_.keyFile, ssl::context::pem);
    } catch (const std::exception& e) {
      return fail(std::string("certificate or key not loaded: ") + e.what());
    }
  }

  error_code ec;
  const auto address = net::ip::make_address(options_.host, ec);
  if (ec) return fail("not an IP address: " + options_.host);
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                ec.message());
  port_ = acceptor_.local_endpoint().port();
  const std::string hostText = address.is_v6() ? "[" + options_.host + "]" : options_.host;
  baseUrl_ = std::string(tls ? "https" : "http") + "://" + hostText + ":" + std::to_string(port_);
  return true;
}

void BeastTransport::Run(const Routes& routes) {
  context_.routes = &routes;
  guard_.emplace(net::make_work_guard(ioc_));
  Accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

void BeastTransport::Accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stoppingIo_ || ec == net::error::operation_aborted) return;
    if (ec) {
      // The connection waits in the backlog; accepting stops only with the server.
      if (!acceptFailing_) {
        log_.Note("accept failed (" + ec.message() + "); retrying every " +
                  std::to_string(kAcceptRetry.count()) + " ms");
      }
      acceptFailing_ = true;
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](error_code waited) {
        if (!waited && !stoppingIo_) Accept();
      });
      return;
    }
    if (acceptFailing_) log_.Note("accepting again");
    acceptFailing_ = false;
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Closable> session;
    if (sslContext_) {
      auto s = std::make_shared<HttpSession<TlsStream>>(context_, std::move(socket), *sslContext_);
      s->Run();
      session = s;
    } else {
      auto s = std::make_shared<HttpSession<PlainStream>>(context_, std::move(socket));
      s->Run();
      session = s;
    }
    context_.Track(session);
    Accept();
  });
}

void BeastTransport::Shutdown() {
  stoppingIo_ = true;
  error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
  for (auto& weak : context_.tracked) {
    if (auto c = weak.lock()) c->Close();
  }
  guard_.reset();
  graceTimer_.emplace(ioc_);
  AwaitClosed(std::chrono::steady_clock::now() + kStopGrace);
}

// Looks every few milliseconds whether every session has gone; whatever has not finished its
// close handshake by the deadline is cut off.
void BeastTransport::AwaitClosed(std::chrono::steady_clock::time_point deadline) {
  const auto& tracked = context_.tracked;
  const bool allGone = std::all_of(tracked.begin(), tracked.end(),
                                   [](const std::weak_ptr<Closable>& w) { return w.expired(); });
  if (allGone) return;
  if (std::chrono::steady_clock::now() >= deadline) {
    for (auto& weak : tracked) {
      if (auto c = weak.lock()) c->Abort();
    }
    return;
  }
  graceTimer_->expires_after(std::chrono::milliseconds(10));
  graceTimer_->async_wait([this, deadline](error_code) { AwaitClosed(deadline); });
}

void BeastTransport::Stop() {
  {
    Lock lock(silenceMu_);
    stopping_ = true;
    silent_ = false;
  }
  silenceChanged_.notify_all();
  if (thread_.joinable()) {
    net::post(ioc_, [this] { Shutdown(); });
    thread_.join();
  }
}

void BeastTransport::SetSilent(bool silent) {
  {
    Lock lock(silenceMu_);
    if (silent_ == silent || stopping_) return;
    silent_ = silent;
  }
  silenceChanged_.notify_all();
  if (silent) {
    // Holds the I/O thread until the silence ends.
    net::post(ioc_, [this] {
      Lock lock(silenceMu_);
      lock.Wait(silenceChanged_,
                [this]() ZOR_NO_THREAD_SAFETY_ANALYSIS { return !silent_ || stopping_; });
    });
  }
}

void BeastTransport::StateChanged() {
  if (context_.streamCount == 0 || refreshPosted_.exchange(true)) return;
  net::post(ioc_, [this] { RefreshStreams(); });
}

void BeastTransport::RefreshStreams() {
  // Cleared before the state is read: a change after this point posts another refresh.
  refreshPosted_ = false;
  const auto streams = context_.OpenStreams();
  if (streams.empty()) return;
  auto event = std::make_shared<const std::string>(StateEvent(context_.book.StateJson()));
  for (const auto& stream : streams) stream->Push(event);
}

}  // namespace

std::unique_ptr<Transport> MakeBeastTransport(const ServerOptions& options, SubscriptionBook& book,
                                              const ServerLog& log) {
  return std::make_unique<BeastTransport>(options, book, log);
}

}  // namespace zor::devserver
