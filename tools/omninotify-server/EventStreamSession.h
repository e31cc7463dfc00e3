// The console's event-stream session.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <utility>

#include "Documents.h"
#include "Routes.h"
#include "ServerLog.h"
#include "SessionContext.h"
#include "SocketTypes.h"

namespace zor::devserver::sockets {

// How often an idle event stream gets a comment, so that a peer that went away is noticed.
constexpr std::chrono::seconds kKeepAliveInterval{15};

// The console's event stream: a response without an end, an event with the whole state first
// and after every change, a comment when idle. It ends when the peer goes or a write fails.
template <class Stream>
class EventStreamSession final : public Closable,
                                 public StateStream,
                                 public std::enable_shared_from_this<EventStreamSession<Stream>> {
 public:
  EventStreamSession(SessionContext& context, Stream&& stream, std::string address)
      : _Context(context),
        _Stream(std::move(stream)),
        _KeepAlive(context.ioc),
        _Log(context.log),
        _Address(std::move(address)) {
    _Log.Note("event stream opened for " + _Address);
  }
  // The log, not the context, which may be gone when the I/O context drops its last handlers.
  ~EventStreamSession() override { _Log.Note("event stream closed for " + _Address); }

  void Start(const HttpAnswer& answer, unsigned version) {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
    res->set(http::field::server, "omninotify-server");
    res->set(http::field::content_type, answer.contentType);
    for (const auto& [field, value] : answer.headers) res->set(field, value);
    // No length: the body goes on until the connection closes.
    res->keep_alive(false);
    _Writing = true;
    beast::get_lowest_layer(_Stream).expires_after(kHttpTimeout);
    http::async_write(_Stream, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        self->_Writing = false;
                        if (ec) return self->Abort();
                        // A read takes the deadline in force when it begins: the one that waits
                        // for the peer to go has none, each write has its own.
                        beast::get_lowest_layer(self->_Stream).expires_never();
                        self->WatchForEnd();
                        self->KeepAlive();
                        self->WriteNext();
                      });
    Push(_Context.StateEventNow());
  }

  // Only the newest state waits: an older one still waiting is dropped, so that a stream that
  // reads slowly holds at most the event being written and the newest one, and skips the rest.
  // An event this stream was already given is not sent again.
  void Push(std::shared_ptr<const std::string> event) override {
    if (_Closed || event == _LastGiven) return;
    _LastGiven = event;
    _Waiting = std::move(event);
    if (!_Writing) WriteNext();
  }

  void Close() override { Abort(); }
  void Abort() override {
    _Closed = true;
    _KeepAlive.cancel();
    beast::get_lowest_layer(_Stream).close();
  }

 private:
  void WriteNext() {
    if (_Closed || _Writing || !_Waiting) return;
    auto event = std::move(_Waiting);
    _Writing = true;
    beast::get_lowest_layer(_Stream).expires_after(kHttpTimeout);
    net::async_write(_Stream, net::buffer(*event),
                     [self = this->shared_from_this(), event](error_code ec, std::size_t) {
                       self->_Writing = false;
                       if (ec) return self->Abort();
                       self->WriteNext();
                     });
  }

  // The peer says nothing more; a read ends when it goes away.
  void WatchForEnd() {
    _Stream.async_read_some(net::buffer(_Discard),
                            [self = this->shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->Abort();
                              self->WatchForEnd();
                            });
  }

  void KeepAlive() {
    _KeepAlive.expires_after(kKeepAliveInterval);
    _KeepAlive.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->_Closed) return;
      if (!self->_Waiting) self->Push(std::make_shared<const std::string>(KeepAliveEvent()));
      self->KeepAlive();
    });
  }

  SessionContext& _Context;
  Stream _Stream;
  net::steady_timer _KeepAlive;
  const ServerLog& _Log;
  const std::string _Address;  // the peer's, for the log
  std::shared_ptr<const std::string> _Waiting;
  std::shared_ptr<const std::string> _LastGiven;  // by Push, written or waiting
  char _Discard[512];
  bool _Writing = false;
  bool _Closed = false;
};

}  // namespace zor::devserver::sockets
