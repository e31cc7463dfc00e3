/*
 * Serves HTTP, with or without TLS, on a loopback port from one background thread, and lets the
 * test's handler decide each reply. An accepted socket gets a session that goes round reading,
 * recording, asking the handler and writing while the connection is kept alive. Scripted
 * misbehaviour leaves that round: the session closes, stays silent, or sends raw bytes. Records
 * and the connection count are shared with the test's thread under one mutex, with a condition
 * variable for waiting. A separate class holds a port on which connecting is refused.
 */
#include "http_test_server.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zor_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// 64 MiB, 67108864 bytes. A longer body fails the read, and the session closes without calling the
// handler.
constexpr std::uint64_t kBodyLimit = 64u * 1024u * 1024u;

template <class View>
std::string ToString(const View& view) {
  return std::string(view.data(), view.size());
}

}  // namespace

namespace {

// Everything the sessions see of the server.
struct ServerCore {
  HttpHandler handler;
  bool tls = false;
  // Declared before ioc and so destroyed after it, which keeps it alive while ioc's destructor
  // destroys the remaining TLS sessions.
  ssl::context sslContext{ssl::context::tls_server};
  // One thread runs every handler, so sessions need no strand.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<HttpRequestRecord> requests;  // guarded by mutex
  std::size_t connections = 0;              // guarded by mutex

  void Accept();
  // Numbers connections from 1. The number goes into each record, so two requests with the same
  // number came over one connection.
  std::size_t CountConnection() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++connections;
  }
  // The request is recorded and announced before the handler runs, so a waiting test can go on
  // while the handler still blocks. The mutex is not held during the call, which leaves Requests()
  // usable. A blocking handler does stop all the server's other sessions, as they share its
  // thread. An exception from it becomes a 500 with its message.
  HttpScriptedReply Handle(const HttpRequestRecord& record) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(record);
    }
    changed.notify_all();
    try {
      return handler ? handler(record) : HttpScriptedReply::Status(200);
    } catch (const std::exception& e) {
      return HttpScriptedReply::Status(500, e.what());
    }
  }
};

// One connection, plain or TLS according to Stream. Nothing owns it but the handlers of its
// pending operations: when a step starts no further one, the session is destroyed and its socket
// closes.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(ServerCore& server, std::size_t connection, Args&&... args)
      : _Server(server), _Connection(connection), _Stream(std::forward<Args>(args)...) {}

  void Start() {
    // A plain connection has no handshake and starts reading at once; the test is made at compile
    // time, since tcp_stream has no async_handshake.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      auto self = this->shared_from_this();
      _Stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->Close();  // a client that refused our certificate, typically
        self->Read();
      });
    }
  }

 private:
  void Read() {
    // A parser serves a single message, so each request gets a new one. _Buffer is kept, since it
    // may already hold the start of the next request.
    _Parser.emplace();
    _Parser->body_limit(kBodyLimit);
    auto self = this->shared_from_this();
    http::async_read(_Stream, _Buffer, *_Parser,
                     [self](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // The client closing a kept-alive connection arrives here as an error too.
    if (ec) return Close();
    http::request<http::string_body> request = _Parser->release();
    HttpRequestRecord record;
    record.method = ToString(request.method_string());
    record.target = ToString(request.target());
    for (const auto& field : request) {
      // Rebuilt as "Name: value" in the order received, with repeated headers as separate lines.
      record.headerLines.push_back(ToString(field.name_string()) + ": " + ToString(field.value()));
    }
    record.body = request.body();
    record.connection = _Connection;
    const HttpScriptedReply reply = _Server.Handle(record);
    switch (reply.action) {
      case HttpScriptedReply::Action::NeverRespond:
        return Drain();
      case HttpScriptedReply::Action::CloseEarly:
        return Close();
      case HttpScriptedReply::Action::Raw:
        // Copied into members because reply is gone when the asynchronous write reads the bytes.
        _Raw = reply.raw;
        _RawRepeat = reply.rawRepeat;
        return WriteRaw();
      case HttpScriptedReply::Action::Respond:
        break;
    }
    // Starts from an empty message so that headers of the previous reply on this connection do not
    // carry over.
    _Response = {};
    _Response.version(request.version());
    _Response.result(static_cast<unsigned>(reply.status));
    // set() replaces, so of two reply headers with the same name the later one is sent.
    for (const auto& header : reply.headers) _Response.set(header.first, header.second);
    _Response.body() = reply.body;
    _Response.keep_alive(request.keep_alive());
    // Comes after the body is in place, because it derives Content-Length from it.
    _Response.prepare_payload();
    auto self = this->shared_from_this();
    http::async_write(_Stream, _Response, [self](beast::error_code writeError, std::size_t) {
      if (writeError || !self->_Response.keep_alive()) return self->Close();
      self->Read();
    });
  }

  // Sends the bytes as they are, with no HTTP framing added. The session does not read requests
  // again afterwards: it repeats _RawRepeat or, when that is empty, holds the connection open.
  void WriteRaw() {
    auto self = this->shared_from_this();
    asio::async_write(_Stream, asio::buffer(_Raw), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (self->_RawRepeat.empty()) return self->Drain();
      self->WriteRepeated();
    });
  }

  // Ends when a write fails: the client closed the connection, or the server stops.
  void WriteRepeated() {
    auto self = this->shared_from_this();
    asio::async_write(_Stream, asio::buffer(_RawRepeat), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->WriteRepeated();
    });
  }

  // Holds the connection open, reading and dropping whatever comes, until the client closes it
  // or the server stops.
  void Drain() {
    auto self = this->shared_from_this();
    _Stream.async_read_some(asio::buffer(_Drain), [self](beast::error_code ec, std::size_t) {
      if (!ec) self->Drain();
    });
  }

  // Works on the TCP socket beneath any TLS layer, so one version serves both kinds of stream.
  void Close() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(_Stream).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  ServerCore& _Server;
  std::size_t _Connection;
  Stream _Stream;
  beast::flat_buffer _Buffer;
  std::optional<http::request_parser<http::string_body>> _Parser;
  http::response<http::string_body> _Response;
  std::string _Raw;
  std::string _RawRepeat;
  char _Drain[512];
};

void ServerCore::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Ends the chain when the server stops; any other error costs one connection, and accepting
    // goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      // Small answers must not wait for a delayed ACK.
      socket.set_option(tcp::no_delay(true), ignored);
      const std::size_t connection = CountConnection();
      if (tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            *this, connection, std::move(socket), sslContext)
            ->Start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, connection, std::move(socket))->Start();
      }
    }
    Accept();
  });
}

}  // namespace

// Adds nothing to ServerCore, which the sessions use so that they need not name this nested type.
struct HttpTestServer::Impl : ServerCore {};

HttpTestServer::HttpTestServer(HttpHandler handler, const HttpTlsFiles* tls)
    : _Impl(std::make_unique<Impl>()) {
  _Impl->handler = std::move(handler);
  // Certificate, key and port problems are all met here, before the thread starts, so throwing
  // leaves no thread to join.
  try {
    if (tls != nullptr) {
      _Impl->tls = true;
      _Impl->sslContext.use_certificate_chain_file(tls->certificateChain);
      _Impl->sslContext.use_private_key_file(tls->privateKey, ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    _Impl->acceptor.open(endpoint.protocol());
    _Impl->acceptor.bind(endpoint);
    _Impl->acceptor.listen();
    _Impl->port = _Impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test server cannot start: ") + e.what());
  }
  // The first accept must be queued before run() starts, or run() would find no work and return.
  _Impl->Accept();
  _Impl->thread = std::thread([impl = _Impl.get()] { impl->ioc.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Pending operations are abandoned, but a handler that is already running is finished first, and
  // join() waits for it.
  _Impl->ioc.stop();
  _Impl->thread.join();
  // Destroying the io_context then destroys the pending handlers and with them every session,
  // which closes the connections still open.
}

unsigned short HttpTestServer::Port() const {
  return _Impl->port;
}

std::string HttpTestServer::Url(const std::string& target) const {
  return std::string(_Impl->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(_Impl->port) + target;
}

std::vector<HttpRequestRecord> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(_Impl->mutex);
  return _Impl->requests;
}

std::size_t HttpTestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(_Impl->mutex);
  return _Impl->connections;
}

// Returns at once when enough requests are already recorded; false means that the time ran out
// first.
bool HttpTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_Impl->mutex);
  return _Impl->changed.wait_for(lock, timeout, [&] { return _Impl->requests.size() >= count; });
}

// The bound acceptor keeps the port from being given to another program while the object lives. No
// thread runs ioc, since nothing asynchronous is started.
struct ClosedPort::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
};

ClosedPort::ClosedPort() : _Impl(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  _Impl->acceptor.open(endpoint.protocol());
  _Impl->acceptor.bind(endpoint);  // and no listen(): connecting is refused
  _Impl->port = _Impl->acceptor.local_endpoint().port();
}

ClosedPort::~ClosedPort() = default;

unsigned short ClosedPort::Port() const {
  return _Impl->port;
}

}  // namespace zor_test
