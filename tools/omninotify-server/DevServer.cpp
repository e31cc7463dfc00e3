// The development server on Boost.Beast. Beast stays in this one file; DevServer.h is all that
// its users see.
//
// Every socket, every session and the acceptor belong to the server's single I/O thread, which
// is an implicit strand: nothing here runs concurrently with anything else on that thread.
// What other threads need (the connected clients, the subscriptions, the counters, the silence
// flag) lives under Impl::mu; the I/O thread takes it briefly and never while doing I/O.
// Writes to a WebSocket go through the connection's own queue, one at a time.
#include "DevServer.h"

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
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace zor::devserver {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::json;
// Frames keep their members in the order the protocol shows them, "type" first.
using FrameJson = nlohmann::ordered_json;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::size_t kMaxBodyBytes = 1024 * 1024;   // REST bodies
constexpr std::size_t kMaxFrameBytes = 1024 * 1024;  // frames from clients
constexpr std::chrono::seconds kHttpTimeout{30};
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::milliseconds kStopGrace{1000};
// After a failed accept (descriptors exhausted, say), the pause before the next one.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The deepest nesting of arrays and objects accepted in a document from a client. The server's
// own documents need five levels. Copying or dumping a parsed value recurses once per level, and
// on Windows the I/O thread has 1 MiB of stack: 64 levels take a few kilobytes even in a
// sanitizer build, where a 200 kB document of 100 000 levels would take far more than that.
constexpr int kMaxJsonDepth = 64;

// The largest frame the notification library takes by default; a notification the server
// would send larger than this would close every client's connection instead of reaching it.
constexpr std::size_t kClientFrameLimit = 1024 * 1024;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class Route { none, socket, notify, publish, state };

constexpr std::pair<std::string_view, Route> kRoutes[] = {{"/api/socket", Route::socket},
                                                          {"/api/notify", Route::notify},
                                                          {"/api/publish", Route::publish},
                                                          {"/api/state", Route::state}};

// The route a request path (without its query) names under one of the prefixes.
Route RouteOf(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    for (const auto& [name, route] : kRoutes) {
      if (path.substr(prefix.size()) == name) return route;
    }
  }
  return Route::none;
}

// "the routes are /api/socket, ... and /api/state, at the root or under /Omninotification"
std::string NoSuchRoute(const std::vector<std::string>& prefixes) {
  std::string text = "no such route: the routes are";
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    text += i == 0 ? " " : i + 1 == std::size(kRoutes) ? " and " : ", ";
    text += kRoutes[i].first;
  }
  const bool root = std::find(prefixes.begin(), prefixes.end(), "") != prefixes.end();
  std::string under;
  for (const std::string& prefix : prefixes) {
    if (!prefix.empty()) under += (under.empty() ? "under " : " or ") + prefix;
  }
  text += ", ";
  text += root ? "at the root" : "";
  text += root && !under.empty() ? " or " : "";
  return text + under;
}

ServerOptions Normalized(ServerOptions options) {
  for (std::string& prefix : options.prefixes) {
    if (!prefix.empty() && prefix.front() != '/') prefix.insert(0, "/");
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  }
  std::sort(options.prefixes.begin(), options.prefixes.end());
  options.prefixes.erase(std::unique(options.prefixes.begin(), options.prefixes.end()),
                         options.prefixes.end());
  return options;
}

// A Host header a browser would send only for this server: an IP address or localhost, with
// or without a port, or a name the server was told to accept. Any other name may be one that
// an attacker's DNS points at 127.0.0.1 (DNS rebinding), so that a page of theirs reaches the
// server as its own origin.
bool HostAllowed(std::string_view value, const std::vector<std::string>& allowedHosts) {
  std::string_view host = value;
  std::string_view port;
  bool bracketed = false;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(1, close - 1);
    port = value.substr(close + 1);
    bracketed = true;
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (const char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (host.empty()) return false;
  error_code ec;
  const auto address = net::ip::make_address(std::string(host), ec);
  if (!ec) return address.is_v6() == bracketed;
  if (bracketed) return false;
  const std::string name = Lower(host);
  if (name == "localhost") return true;
  return std::any_of(allowedHosts.begin(), allowedHosts.end(),
                     [&](const std::string& allowed) { return Lower(allowed) == name; });
}

// An origin as browsers compare them: lower case, no default port, no trailing slash.
std::string NormalOrigin(std::string_view origin) {
  std::string out = Lower(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  const auto dropPort = [&out](std::string_view scheme, std::string_view port) {
    if (out.rfind(scheme, 0) == 0 && out.size() > port.size() &&
        out.compare(out.size() - port.size(), port.size(), port) == 0) {
      out.erase(out.size() - port.size());
    }
  };
  dropPort("http://", ":80");
  dropPort("https://", ":443");
  return out;
}

template <class AnyJson>
std::string Dump(const AnyJson& json) {
  return json.dump(-1, ' ', false, AnyJson::error_handler_t::replace);
}

std::string NotificationFrame(const std::string& key, const std::string& payload) {
  return Dump(FrameJson{{"type", "notification"}, {"key", key}, {"payload", payload}});
}

std::string ErrorBody(const std::string& message) {
  return Dump(Json{{"error", message}});
}

enum class Parsed { ok, notJson, tooDeep };

// Parses a document from a client, refusing one nested deeper than kMaxJsonDepth before any of
// its deep part is built.
Parsed ParseClientJson(const std::string& text, Json& out) {
  bool tooDeep = false;
  const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t event,
                                                        Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      tooDeep = true;
      return false;  // not kept: nothing below this level is built
    }
    return true;
  };
  out = Json::parse(text, limitDepth, false);
  if (tooDeep) {
    out = Json();
    return Parsed::tooDeep;
  }
  return out.is_discarded() ? Parsed::notJson : Parsed::ok;
}

std::string TooDeep() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// A string member, or "" when absent or null; false when present with another type.
bool OptionalText(const Json& object, const char* name, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Anything the shutdown must be able to close.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;  // orderly
  virtual void Abort() = 0;  // at once
};

struct RestAnswer {
  http::status status = http::status::ok;
  std::string body;
  const char* allow = nullptr;  // for 405
};

RestAnswer BadRequest(const std::string& why) {
  return {http::status::bad_request, ErrorBody(why), nullptr};
}

RestAnswer WrongMethod(const char* allow) {
  return {http::status::method_not_allowed, ErrorBody("method not allowed"), allow};
}

class WsConn : public Closable {
 public:
  virtual void Send(std::shared_ptr<const std::string> data, bool binary) = 0;
};

class ServerImpl {
 public:
  explicit ServerImpl(ServerOptions o)
      : options(Normalized(std::move(o))), noSuchRoute(NoSuchRoute(options.prefixes)) {}

  bool Start(std::string* error);
  void Stop();

  std::size_t Publish(const PublishRequest& request);
  std::size_t Publish(const PublishRequest& request, std::shared_ptr<const std::string> frame);
  std::size_t SendRaw(std::shared_ptr<const std::string> data, bool binary);
  std::string StateJson() const;
  void SetSilent(bool value);

  // Called on the I/O thread by the sessions.
  std::uint64_t Register(std::shared_ptr<WsConn> conn, ClientInfo info);
  void Unregister(std::uint64_t id);
  void Track(const std::shared_ptr<Closable>& c) {
    tracked_.erase(std::remove_if(tracked_.begin(), tracked_.end(),
                                  [](const std::weak_ptr<Closable>& w) { return w.expired(); }),
                   tracked_.end());
    tracked_.push_back(c);
  }
  bool Stopping() const { return stoppingIo_; }
  // The answer to a request that no route may see (a foreign Origin or Host), if it is one.
  std::optional<RestAnswer> Refusal(const http::request<http::string_body>& req) const;
  // Answers one REST request: status and JSON body.
  RestAnswer HandleRest(const http::request<http::string_body>& req, Route route);
  // One line of the -v log; what clients sent is in it, so it is made printable first.
  void Note(const std::string& line) const {
    if (!options.verbose) return;
    const std::string printable = "[omninotify-server] " + PrintableText(line);
    if (options.log) {
      options.log(printable);
    } else {
      std::fprintf(stderr, "%s\n", printable.c_str());
    }
  }

  const ServerOptions options;
  const std::string noSuchRoute;           // the 404's error text
  std::optional<ssl::context> sslContext;  // before the io_context, which may outlive streams
  net::io_context ioc{1};
  std::string baseUrl;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu.
  std::map<std::uint64_t, std::pair<std::shared_ptr<WsConn>, ClientInfo>> clients;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> subscriptions;
  std::uint64_t nextId = 1;
  std::uint64_t hellos = 0;
  bool silent = false;
  bool stopping = false;

 private:
  void Accept();
  void Shutdown();
  RestAnswer Notify(const std::string& body);
  RestAnswer PublishRoute(const std::string& body);
  void AwaitClosed(std::chrono::steady_clock::time_point deadline);

  tcp::acceptor acceptor_{ioc};
  net::steady_timer acceptRetry_{ioc};
  bool acceptFailing_ = false;  // I/O thread only: since the last accept that worked
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::thread thread_;
  // I/O thread only.
  std::vector<std::weak_ptr<Closable>> tracked_;
  bool stoppingIo_ = false;
  std::optional<net::steady_timer> graceTimer_;
};

template <class Stream>
class WsSession final : public WsConn, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(ServerImpl& server, Stream&& stream)
      : srv_(server), ws_(std::move(stream)), helloTimer_(server.ioc) {}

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

  void Send(std::shared_ptr<const std::string> data, bool binary) override {
    if (closed_) return;
    queuedBytes_ += data->size();
    queue_.emplace_back(std::move(data), binary);
    const ServerOptions& o = srv_.options;
    if (queue_.size() > o.maxQueueFrames || queuedBytes_ > o.maxQueueBytes) {
      // A client that does not read as fast as it is sent to would make the queue grow
      // without bound; cut it off and let it reconnect.
      leaving_ = std::to_string(queue_.size()) + " frames (" + std::to_string(queuedBytes_) +
                 " bytes) waiting to be sent, over the send-queue limit";
      return Abort();
    }
    if (!writing_) WriteNext();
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
  void Close(websocket::close_reason reason) {
    if (closed_) return;
    if (!open_) return Abort();
    closed_ = true;
    helloTimer_.cancel();
    ws_.async_close(reason, [self = this->shared_from_this()](error_code) { self->Abort(); });
  }

  // A client that never says hello would otherwise hold its descriptor for ever.
  void AwaitHello() {
    helloTimer_.expires_after(srv_.options.helloTimeout);
    helloTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_ || self->helloDone_) return;
      const std::string ms = std::to_string(self->srv_.options.helloTimeout.count());
      self->srv_.Note("no hello within " + ms + " ms: connection closed");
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
    ClientInfo info;
    std::string problem;
    Json hello;
    const Parsed parsed = ws_.got_text() ? ParseClientJson(text, hello) : Parsed::notJson;
    if (parsed == Parsed::tooDeep) {
      problem = TooDeep();
    } else if (parsed == Parsed::notJson || !hello.is_object()) {
      problem = "the first frame must be a JSON object";
    } else if (hello.value("type", Json()) != "hello") {
      problem = "the first frame must be a hello";
    } else if (!hello.contains("user") || !hello["user"].is_string()) {
      problem = "user must be a string";
    } else if (!OptionalText(hello, "platformID", info.platformID) ||
               !OptionalText(hello, "casURL", info.casURL) ||
               !OptionalText(hello, "lang", info.lang)) {
      problem = "platformID, casURL and lang must be strings";
    }
    if (!problem.empty()) {
      srv_.Note("hello refused: " + problem);
      closeAfterWrites_ = true;
      Send(std::make_shared<const std::string>(
               Dump(FrameJson{{"type", "error"}, {"message", problem}})),
           false);
      return;
    }
    info.user = hello["user"].get<std::string>();
    id_ = srv_.Register(this->shared_from_this(), info);
    who_ = "client " + std::to_string(id_) + " (user " + info.user + ", platform " +
           info.platformID + ")";
    srv_.Note(who_ + " connected");
    Send(std::make_shared<const std::string>(R"({"type":"ready"})"), false);
    ReadLoop();
  }

  // A client whose hello was accepted leaves the client table, once, and the log says why:
  // the server's own reason when it ended the connection, else what ended it.
  void Leave(const std::string& what) {
    if (id_ == 0) return;
    srv_.Note(who_ + " disconnected: " + (leaving_.empty() ? what : leaving_));
    srv_.Unregister(id_);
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

  ServerImpl& srv_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer helloTimer_;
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

template <class Stream>
class HttpSession final : public Closable,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class... Args>
  HttpSession(ServerImpl& server, tcp::socket&& socket, Args&... args)
      : srv_(server), stream_(std::move(socket), args...) {}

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
    if (ec == http::error::body_limit) {
      return Respond(http::status::payload_too_large, ErrorBody("body too large"), 11, false);
    }
    if (ec == http::error::header_limit) {
      return Respond(http::status::request_header_fields_too_large, ErrorBody("header too large"),
                     11, false);
    }
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
      return Respond(http::status::bad_request, ErrorBody("malformed request"), 11, false);
    }
    if (ec) return Abort();

    http::request<http::string_body> req = parser_->release();
    if (std::optional<RestAnswer> refusal = srv_.Refusal(req)) {
      return Respond(refusal->status, std::move(refusal->body), req.version(), req.keep_alive());
    }
    std::string_view target(req.target().data(), req.target().size());
    const Route route = RouteOf(target.substr(0, target.find('?')), srv_.options.prefixes);
    if (route == Route::socket) {
      if (!websocket::is_upgrade(req)) {
        return Respond(http::status::upgrade_required, ErrorBody("WebSocket upgrade expected"),
                       req.version(), req.keep_alive());
      }
      beast::get_lowest_layer(stream_).expires_never();
      auto ws = std::make_shared<WsSession<Stream>>(srv_, std::move(stream_));
      srv_.Track(ws);
      ws->Accept(std::move(req));
      return;
    }
    RestAnswer answer = srv_.HandleRest(req, route);
    Respond(answer.status, std::move(answer.body), req.version(), req.keep_alive(), answer.allow);
  }

  void Respond(http::status status, std::string body, unsigned version, bool keepAlive,
               const char* allow = nullptr) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::server, "omninotify-server");
    res->set(http::field::content_type, "application/json");
    if (allow != nullptr) res->set(http::field::allow, allow);
    res->keep_alive(keepAlive);
    res->body() = std::move(body);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->Abort();
                        self->Read();
                      });
  }

  ServerImpl& srv_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool closed_ = false;
};

bool ServerImpl::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  const bool tls = !options.certFile.empty() || !options.keyFile.empty();
  if (tls) {
    if (options.certFile.empty() || options.keyFile.empty()) {
      return fail("TLS needs both a certificate and a key");
    }
    try {
      sslContext.emplace(ssl::context::tls_server);
      sslContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1);
      sslContext->use_certificate_chain_file(options.certFile);
      sslContext->use_private_key_file(options.keyFile, ssl::context::pem);
    } catch (const std::exception& e) {
      return fail(std::string("certificate or key not loaded: ") + e.what());
    }
  }

  error_code ec;
  const auto address = net::ip::make_address(options.host, ec);
  if (ec) return fail("not an IP address: " + options.host);
  const tcp::endpoint endpoint(address, options.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                ec.message());
  port = acceptor_.local_endpoint().port();
  const std::string hostText = address.is_v6() ? "[" + options.host + "]" : options.host;
  baseUrl = std::string(tls ? "https" : "http") + "://" + hostText + ":" + std::to_string(port);

  guard_.emplace(net::make_work_guard(ioc));
  Accept();
  thread_ = std::thread([this] { ioc.run(); });
  return true;
}

void ServerImpl::Accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stoppingIo_ || ec == net::error::operation_aborted) return;
    if (ec) {
      // The connection waits in the backlog; accepting stops only with the server.
      if (!acceptFailing_) {
        Note("accept failed (" + ec.message() + "); retrying every " +
             std::to_string(kAcceptRetry.count()) + " ms");
      }
      acceptFailing_ = true;
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](error_code waited) {
        if (!waited && !stoppingIo_) Accept();
      });
      return;
    }
    if (acceptFailing_) Note("accepting again");
    acceptFailing_ = false;
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Closable> session;
    if (sslContext) {
      auto s = std::make_shared<HttpSession<TlsStream>>(*this, std::move(socket), *sslContext);
      s->Run();
      session = s;
    } else {
      auto s = std::make_shared<HttpSession<PlainStream>>(*this, std::move(socket));
      s->Run();
      session = s;
    }
    Track(session);
    Accept();
  });
}

void ServerImpl::Shutdown() {
  stoppingIo_ = true;
  error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
  for (auto& weak : tracked_) {
    if (auto c = weak.lock()) c->Close();
  }
  guard_.reset();
  graceTimer_.emplace(ioc);
  AwaitClosed(std::chrono::steady_clock::now() + kStopGrace);
}

// Looks every few milliseconds whether every session has gone; whatever has not finished its
// close handshake by the deadline is cut off.
void ServerImpl::AwaitClosed(std::chrono::steady_clock::time_point deadline) {
  const bool allGone = std::all_of(tracked_.begin(), tracked_.end(),
                                   [](const std::weak_ptr<Closable>& w) { return w.expired(); });
  if (allGone) return;
  if (std::chrono::steady_clock::now() >= deadline) {
    for (auto& weak : tracked_) {
      if (auto c = weak.lock()) c->Abort();
    }
    return;
  }
  graceTimer_->expires_after(std::chrono::milliseconds(10));
  graceTimer_->async_wait([this, deadline](error_code) { AwaitClosed(deadline); });
}

void ServerImpl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    silent = false;
  }
  cv.notify_all();
  if (thread_.joinable()) {
    net::post(ioc, [this] { Shutdown(); });
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mu);
  clients.clear();
  cv.notify_all();
}

std::uint64_t ServerImpl::Register(std::shared_ptr<WsConn> conn, ClientInfo info) {
  std::lock_guard<std::mutex> lock(mu);
  info.id = nextId++;
  ++hellos;
  const std::uint64_t id = info.id;
  clients.emplace(id, std::make_pair(std::move(conn), std::move(info)));
  cv.notify_all();
  return id;
}

void ServerImpl::Unregister(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu);
  clients.erase(id);
  cv.notify_all();
}

std::size_t ServerImpl::Publish(const PublishRequest& request) {
  return Publish(request, std::make_shared<const std::string>(
                              NotificationFrame(request.key, request.payload)));
}

std::size_t ServerImpl::Publish(const PublishRequest& request,
                                std::shared_ptr<const std::string> frame) {
  std::vector<std::shared_ptr<WsConn>> targets;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::set<std::pair<std::string, std::string>> subscribed;  // (platformID, user)
    if (request.token) {
      for (const auto& [where, users] : subscriptions) {
        if (where.second != *request.token) continue;
        if (request.platformID && where.first != *request.platformID) continue;
        for (const auto& user : users) subscribed.emplace(where.first, user);
      }
    }
    for (const auto& [id, entry] : clients) {
      const ClientInfo& info = entry.second;
      if (request.platformID && info.platformID != *request.platformID) continue;
      if (request.token && subscribed.count({info.platformID, info.user}) == 0) continue;
      if (request.users && std::find(request.users->begin(), request.users->end(), info.user) ==
                               request.users->end()) {
        continue;
      }
      targets.push_back(entry.first);
    }
  }
  for (auto& conn : targets) {
    net::post(ioc, [conn, frame] { conn->Send(frame, false); });
  }
  return targets.size();
}

std::size_t ServerImpl::SendRaw(std::shared_ptr<const std::string> data, bool binary) {
  std::vector<std::shared_ptr<WsConn>> targets;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, entry] : clients) targets.push_back(entry.first);
  }
  for (auto& conn : targets) {
    net::post(ioc, [conn, data, binary] { conn->Send(data, binary); });
  }
  return targets.size();
}

std::string ServerImpl::StateJson() const {
  Json state;
  state["clients"] = Json::array();
  state["subscriptions"] = Json::array();
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [id, entry] : clients) {
    const ClientInfo& info = entry.second;
    state["clients"].push_back({{"id", id},
                                {"user", info.user},
                                {"platformID", info.platformID},
                                {"casURL", info.casURL},
                                {"lang", info.lang}});
  }
  for (const auto& [where, users] : subscriptions) {
    state["subscriptions"].push_back(
        {{"platformID", where.first}, {"token", where.second}, {"users", users}});
  }
  state["hellosAccepted"] = hellos;
  return Dump(state);
}

void ServerImpl::SetSilent(bool value) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (silent == value || stopping) return;
    silent = value;
  }
  cv.notify_all();
  if (value) {
    // Holds the I/O thread until the silence ends.
    net::post(ioc, [this] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return !silent || stopping; });
    });
  }
}

std::optional<RestAnswer> ServerImpl::Refusal(const http::request<http::string_body>& req) const {
  // No Host (HTTP/1.0) and no Origin come from programs, not from pages in a browser.
  const auto host = req.find(http::field::host);
  const std::string hostValue =
      host == req.end() ? std::string() : std::string(host->value().data(), host->value().size());
  if (host != req.end() && !HostAllowed(hostValue, options.allowedHosts)) {
    return RestAnswer{http::status::forbidden,
                      ErrorBody("Host " + hostValue +
                                " refused: only an IP address, localhost or a name given with "
                                "--allow-host may be used to reach this server"),
                      nullptr};
  }
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return std::nullopt;
  const std::string originValue(origin->value().data(), origin->value().size());
  const std::string normal = NormalOrigin(originValue);
  const std::string scheme = sslContext ? "https://" : "http://";
  const bool own = normal == NormalOrigin(baseUrl) ||
                   (host != req.end() && normal == NormalOrigin(scheme + hostValue));
  const bool allowed =
      own || std::any_of(options.allowedOrigins.begin(), options.allowedOrigins.end(),
                         [&](const std::string& o) { return NormalOrigin(o) == normal; });
  if (allowed) return std::nullopt;
  return RestAnswer{http::status::forbidden,
                    ErrorBody("Origin " + originValue +
                              " refused: only pages of this server's own origin, or of one given "
                              "with --allow-origin, may use it"),
                    nullptr};
}

RestAnswer ServerImpl::HandleRest(const http::request<http::string_body>& req, Route route) {
  const bool isGet = req.method() == http::verb::get;
  const bool isPost = req.method() == http::verb::post;
  switch (route) {
    case Route::state:
      // POST too, for HTTP clients that can only post; a body is ignored.
      if (!isGet && !isPost) return WrongMethod("GET, POST");
      return {http::status::ok, StateJson(), nullptr};
    case Route::notify:
      if (!isPost) return WrongMethod("POST");
      return Notify(req.body());
    case Route::publish:
      if (!isPost) return WrongMethod("POST");
      return PublishRoute(req.body());
    case Route::socket:
    case Route::none:
      break;
  }
  return {http::status::not_found, ErrorBody(noSuchRoute), nullptr};
}

// {"items":[{"type":"SUBSCRIPTION","platformID":P,
//            "data":{"TokenID":T,"action":"subscribe"|"unsubscribe","UserList":[U...]}}]}
// The whole document is checked before any of it is applied.
RestAnswer ServerImpl::Notify(const std::string& body) {
  Json doc;
  const Parsed parsed = ParseClientJson(body, doc);
  const auto bad = BadRequest;
  if (parsed == Parsed::tooDeep) return bad(TooDeep());
  if (parsed == Parsed::notJson) return bad("body is not JSON");
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array() ||
      doc["items"].empty()) {
    return bad("items must be a non-empty array");
  }
  struct Change {
    std::string platformID, token;
    bool subscribe;
    std::vector<std::string> users;
  };
  std::vector<Change> changes;
  for (const Json& item : doc["items"]) {
    if (!item.is_object() || item.value("type", Json()) != "SUBSCRIPTION") {
      return bad("every item must be an object of type SUBSCRIPTION");
    }
    if (!item.contains("platformID") || !item["platformID"].is_string()) {
      return bad("platformID must be a string");
    }
    if (!item.contains("data") || !item["data"].is_object()) return bad("data must be an object");
    const Json& data = item["data"];
    if (!data.contains("TokenID") || !data["TokenID"].is_string()) {
      return bad("TokenID must be a string");
    }
    const Json action = data.value("action", Json());
    if (action != "subscribe" && action != "unsubscribe") {
      return bad("action must be subscribe or unsubscribe");
    }
    if (!data.contains("UserList") || !data["UserList"].is_array()) {
      return bad("UserList must be an array");
    }
    Change change{item["platformID"], data["TokenID"], action == "subscribe", {}};
    for (const Json& user : data["UserList"]) {
      if (!user.is_string()) return bad("UserList must hold strings");
      change.users.push_back(user);
    }
    changes.push_back(std::move(change));
  }

  std::size_t subscribed = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::set<std::pair<std::string, std::string>> touched;
    for (const Change& change : changes) {
      const auto where = std::make_pair(change.platformID, change.token);
      touched.insert(where);
      auto& users = subscriptions[where];
      for (const auto& user : change.users) {
        if (change.subscribe) {
          users.insert(user);
        } else {
          users.erase(user);
        }
      }
    }
    for (const auto& where : touched) {
      const auto it = subscriptions.find(where);
      subscribed += it->second.size();
      if (it->second.empty()) subscriptions.erase(it);
    }
  }
  Note("subscriptions changed by " + std::to_string(changes.size()) + " item(s)");
  return {http::status::ok, Dump(Json{{"status", "ok"}, {"subscribed", subscribed}}), nullptr};
}

RestAnswer ServerImpl::PublishRoute(const std::string& body) {
  Json doc;
  const Parsed parsed = ParseClientJson(body, doc);
  const auto bad = BadRequest;
  if (parsed == Parsed::tooDeep) return bad(TooDeep());
  if (parsed == Parsed::notJson) return bad("body is not JSON");
  if (!doc.is_object()) return bad("body must be a JSON object");
  PublishRequest request;
  if (!doc.contains("key") || !doc["key"].is_string() || !doc.contains("payload") ||
      !doc["payload"].is_string()) {
    return bad("key and payload must be strings");
  }
  request.key = doc["key"];
  request.payload = doc["payload"];
  if (doc.contains("token")) {
    if (!doc["token"].is_string()) return bad("token must be a string");
    request.token = doc["token"].get<std::string>();
  }
  if (doc.contains("platformID")) {
    if (!doc["platformID"].is_string()) return bad("platformID must be a string");
    request.platformID = doc["platformID"].get<std::string>();
  }
  if (doc.contains("users")) {
    if (request.token) return bad("token and users exclude each other");
    if (!doc["users"].is_array()) return bad("users must be an array of strings");
    request.users.emplace();
    for (const Json& user : doc["users"]) {
      if (!user.is_string()) return bad("users must be an array of strings");
      request.users->push_back(user);
    }
  }
  auto frame = std::make_shared<const std::string>(NotificationFrame(request.key, request.payload));
  if (frame->size() > kClientFrameLimit) {
    return {http::status::payload_too_large,
            ErrorBody("the notification would be a frame of " + std::to_string(frame->size()) +
                      " bytes, over the " + std::to_string(kClientFrameLimit) +
                      " that clients accept by default"),
            nullptr};
  }
  const std::size_t delivered = Publish(request, std::move(frame));
  Note("published " + request.key + " to " + std::to_string(delivered) + " client(s)");
  return {http::status::ok, Dump(Json{{"delivered", delivered}}), nullptr};
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](const char* prefix, unsigned value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out += kDigits[(value >> shift) & 0xf];
  };
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      hex("\\x", c, 2);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, 0 when there is none.
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    }
    bool wellFormed =
        length > 0 && i + length <= text.size() && byte(i + 1) >= low && byte(i + 1) <= high;
    for (std::size_t k = 2; wellFormed && k < length; ++k) {
      wellFormed = byte(i + k) >= 0x80 && byte(i + k) <= 0xbf;
    }
    if (!wellFormed) {
      hex("\\x", c, 2);
      ++i;
    } else if (c == 0xc2 && byte(i + 1) <= 0x9f) {  // U+0080 to U+009F, the C1 controls
      hex("\\u", 0x80u + (byte(i + 1) - 0x80u), 4);
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

class DevServer::Impl : public ServerImpl {
 public:
  using ServerImpl::ServerImpl;
};

DevServer::DevServer() = default;
DevServer::~DevServer() {
  Stop();
}

bool DevServer::Start(const ServerOptions& options, std::string* error) {
  if (impl_) {
    if (error != nullptr) *error = "already running";
    return false;
  }
  auto impl = std::make_unique<Impl>(options);
  if (!impl->Start(error)) return false;
  impl_ = std::move(impl);
  return true;
}

void DevServer::Stop() {
  if (!impl_) return;
  impl_->Stop();
  impl_.reset();
}

bool DevServer::IsRunning() const {
  return impl_ != nullptr;
}
std::string DevServer::BaseUrl() const {
  return impl_ ? impl_->baseUrl : std::string();
}
std::uint16_t DevServer::Port() const {
  return impl_ ? impl_->port : 0;
}

std::size_t DevServer::Publish(const PublishRequest& request) {
  return impl_ ? impl_->Publish(request) : 0;
}

std::vector<ClientInfo> DevServer::Clients() const {
  std::vector<ClientInfo> result;
  if (!impl_) return result;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& [id, entry] : impl_->clients) result.push_back(entry.second);
  return result;
}

std::string DevServer::StateJson() const {
  return impl_ ? impl_->StateJson() : std::string();
}

std::uint64_t DevServer::HellosAccepted() const {
  if (!impl_) return 0;
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->hellos;
}

bool DevServer::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const {
  if (!impl_) return count == 0;
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->clients.size() == count; });
}

bool DevServer::WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const {
  if (!impl_) return false;
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->hellos >= count; });
}

void DevServer::SetSilent(bool silent) {
  if (impl_) impl_->SetSilent(silent);
}

std::size_t DevServer::SendRawFrame(const std::string& data, bool binary) {
  return impl_ ? impl_->SendRaw(std::make_shared<const std::string>(data), binary) : 0;
}

}  // namespace zor::devserver
