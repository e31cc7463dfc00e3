// An HTTP connection's session: requests answered by the routes, until a WebSocket or an event
// stream takes the connection over.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Documents.h"
#include "EventStreamSession.h"
#include "Routes.h"
#include "SessionContext.h"
#include "SocketTypes.h"
#include "WebSocketSession.h"

namespace zor::devserver::sockets {

// A longer body ends the read with body_limit, which OnRead answers with 413.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;  // REST bodies

// Keeps an absent field (nullopt) apart from an empty one, because the routes let a request
// without Host or Origin through but check one that has it.
inline std::optional<std::string> FieldOf(const http::request<http::string_body>& req,
                                          http::field f) {
  const auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value().data(), it->value().size());
}

// One HTTP connection: requests read one after another, each answered by the routes, until the
// peer closes, a timeout passes, or a WebSocket takes the connection over.
template <class Stream>
class HttpSession final : public Closable,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
  // Decided at compile time, because a plain stream has no handshake to call.
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // The extra arguments go by reference to the stream's constructor, after the socket.
  template <class... Args>
  HttpSession(SessionContext& context, tcp::socket&& socket, std::string address, Args&... args)
      : _Context(context), _Address(std::move(address)), _Stream(std::move(socket), args...) {}

  // The session must already be owned by a shared_ptr: every pending operation holds one, and that
  // keeps the session alive between calls.
  void Run() {
    beast::get_lowest_layer(_Stream).expires_after(kHandshakeTimeout);
    if constexpr (kTls) {
      _Stream.async_handshake(Stream::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->Abort();
        self->Read();
      });
    } else {
      Read();
    }
  }

  void Close() override { Abort(); }
  // Closing makes pending operations finish with an error, so their handlers run and let go of the
  // session.
  void Abort() override {
    _Closed = true;
    beast::get_lowest_layer(_Stream).close();
  }

 private:
  void Read() {
    // A close may come while a handshake or a write is finishing, and no new read may begin after
    // it.
    if (_Closed) return;
    // A Beast parser reads a single message, so each request gets a new one and the body limit is
    // set again. `_Buffer` is kept, since it may already hold the start of the next request.
    _Parser.emplace();
    _Parser->body_limit(kMaxBodyBytes);
    beast::get_lowest_layer(_Stream).expires_after(kHttpTimeout);
    http::async_read(
        _Stream, _Buffer, *_Parser,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec == http::error::end_of_stream) return Abort();
    // A request that could not be read whole is refused before any route sees it.
    const auto refuse = [this](int status, const std::string& why) {
      _Context.log.Note("refused a request from " + _Address + ": " + std::to_string(status) + " " +
                        why);
      HttpAnswer refusal;
      refusal.status = status;
      refusal.body = ErrorBody(why);
      Respond(std::move(refusal), 11, false);
    };
    if (ec == http::error::body_limit) return refuse(413, "body too large");
    if (ec == http::error::header_limit) return refuse(431, "header too large");
    // Compares the category only, so it covers the parser's other errors as well. It must stay
    // below the tests above, whose errors share that category.
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
      return refuse(400, "malformed request");
    }
    // What remains, such as a timeout or a reset, concerns the connection, so no answer is tried.
    if (ec) return Abort();

    http::request<http::string_body> req = _Parser->release();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.host = FieldOf(req, http::field::host);
    request.origin = FieldOf(req, http::field::origin);
    request.upgrade = websocket::is_upgrade(req);
    request.body = std::move(req.body());
    request.peer = _Address;
    HttpAnswer answer = _Context.routes->Answer(request);
    if (answer.then == HttpAnswer::Then::openNotificationSocket) {
      // Takes off this session's deadline before the stream is handed on.
      beast::get_lowest_layer(_Stream).expires_never();
      // The stream and the address are moved out, so this session must not touch either again and
      // returns without another read.
      auto ws = std::make_shared<WebSocketSession<Stream>>(_Context, std::move(_Stream),
                                                           std::move(_Address));
      _Context.Track(ws);
      ws->Accept(std::move(req));
      return;
    }
    if (answer.then == HttpAnswer::Then::streamState) {
      // Tested while this session still owns the stream, so that the 503 can be written here. With
      // a limit of 2, a third stream is refused while two are open.
      if (_Context.OpenStreams().size() >= _Context.options.maxEventStreams) {
        HttpAnswer busy;
        busy.status = 503;
        busy.body = ErrorBody("too many event streams: this server serves " +
                              std::to_string(_Context.options.maxEventStreams) +
                              " at once (--max-event-streams); close a console or try again");
        busy.headers.emplace_back("Retry-After", "5");
        _Context.log.Note("event stream refused for " + _Address + ": " +
                          std::to_string(_Context.options.maxEventStreams) + " already open");
        return Respond(std::move(busy), req.version(), req.keep_alive());
      }
      auto stream = std::make_shared<EventStreamSession<Stream>>(_Context, std::move(_Stream),
                                                                 std::move(_Address));
      _Context.Track(stream);
      _Context.AddStream(stream);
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
    // Sets Content-Length from the body, so it must come after the body is filled and before a
    // HEAD answer empties it.
    res->prepare_payload();
    // The length stays that of the body a GET would get.
    if (answer.headOnly) res->body().clear();
    beast::get_lowest_layer(_Stream).expires_after(kHttpTimeout);
    // The handler holds `res` because the write only refers to it and would otherwise outlive it.
    http::async_write(_Stream, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->Abort();
                        // The next request is read only after this answer is written, so answers
                        // keep the order of the requests.
                        self->Read();
                      });
  }

  SessionContext& _Context;
  std::string _Address;  // the peer's, for the console
  Stream _Stream;
  beast::flat_buffer _Buffer;
  std::optional<http::request_parser<http::string_body>> _Parser;
  bool _Closed = false;
};

}  // namespace zor::devserver::sockets
