// A notification client's WebSocket session.
#pragma once

#include <ZORMutex.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Documents.h"
#include "SessionContext.h"
#include "SocketTypes.h"
#include "SubscriptionBook.h"

namespace zor::devserver::sockets {

constexpr std::size_t kMaxFrameBytes = 1024 * 1024;  // frames from clients

// A notification client's WebSocket: its hello, then what the book gives it to send, through a
// queue of its own, one write at a time.
template <class Stream>
class WebSocketSession final : public ClientLink,
                               public Closable,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(SessionContext& context, Stream&& stream, std::string address)
      : _Context(context), _Ws(std::move(stream)), _Address(std::move(address)) {}

  void Accept(http::request<http::string_body> req) {
    beast::get_lowest_layer(_Ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHandshakeTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    _Ws.set_option(timeout);
    _Ws.read_message_max(kMaxFrameBytes);
    _Ws.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec || self->_Closed) return self->Abort();
      self->_Open = true;
      self->AwaitHello();
      self->ReadHello();
    });
  }

  // From any thread: the frame waits for the I/O thread.
  void Deliver(std::shared_ptr<const std::string> frame, bool binary) override {
    Hand(Handed{std::move(frame), binary, 0});
  }

  void DeliverNumbered(std::shared_ptr<const std::string> notification,
                       std::uint64_t seq) override {
    Hand(Handed{std::move(notification), false, seq});
  }

  // From any thread: the connection ends at once, the session stays in the book.
  void Cut(std::string why) override {
    net::post(_Context.ioc, [self = this->shared_from_this(), why = std::move(why)] {
      if (self->_Leaving.empty()) self->_Leaving = why;
      self->Abort();
    });
  }

  // The server stops.
  void Close() override {
    if (_Leaving.empty()) _Leaving = "the server stops";
    Close(websocket::close_code::going_away);
  }

  void Abort() override {
    _Closed = true;
    DropQueue();
    Leave("connection closed", SubscriptionBook::Ending::dropped);
    beast::get_lowest_layer(_Ws).close();
  }

 private:
  struct Handed {
    std::shared_ptr<const std::string> data;
    bool binary = false;
    std::uint64_t seq = 0;  // a numbered notification's; 0 for a frame sent as it is
  };

  // The book hands frames over in the order they must go out, from the I/O thread (a hello's
  // "ready" and replay) and from others (a publish). A post per frame would not keep that order:
  // Asio runs what its own thread posts only after the handler that posted it, so a publish
  // posted meanwhile by another thread would overtake "ready". One inbox per link keeps it.
  void Hand(Handed handed) {
    bool post = false;
    {
      Lock lock(_InboxMu);
      _Inbox.push_back(std::move(handed));
      post = !_InboxPosted;
      _InboxPosted = true;
    }
    if (post) net::post(_Context.ioc, [self = this->shared_from_this()] { self->TakeInbox(); });
  }

  void TakeInbox() {
    std::vector<Handed> taken;
    {
      Lock lock(_InboxMu);
      taken.swap(_Inbox);
      _InboxPosted = false;
    }
    for (Handed& handed : taken) {
      Send(std::move(handed.data), handed.binary,
           handed.seq != 0 ? SeqMember(handed.seq) : std::string());
    }
    // Whatever part of the replay was handed over is in the queue now.
    _ReplayHanded = false;
    ContinueReplay();
  }

  // A resume's replay goes out as the queue drains, a quarter of the queue's bounds at a time,
  // so that the client gets all the session keeps, however much larger than its queue, and what
  // is published meanwhile after it. The queue is never more than half full of it.
  void ContinueReplay() {
    if (!_Replaying || _ReplayHanded || _Closed) return;
    const ServerOptions& o = _Context.options;
    const std::size_t frames = std::max<std::size_t>(1, o.maxQueueFrames / 4);
    const std::size_t bytes = std::max<std::size_t>(1, o.maxQueueBytes / 4);
    if (_Queue.size() > frames || _QueuedBytes > bytes) return;
    const std::size_t room = o.maxQueueBytes - std::min(o.maxQueueBytes, _QueuedBytes);
    switch (_Context.book.ContinueReplay(_Id, frames, bytes, room)) {
      case SubscriptionBook::Replay::more:
        _ReplayHanded = true;  // in the inbox: asked for again once taken
        return;
      case SubscriptionBook::Replay::wait:
        // Asked for again as the queue drains; the book refuses resumes whose frames could
        // never fit.
        if (!_Queue.empty()) return;
        _Leaving = "a replayed frame larger than the send queue";
        return Abort();
      case SubscriptionBook::Replay::done:
        _Replaying = false;
        return;
      case SubscriptionBook::Replay::lost:
        _Leaving = "the session no longer keeps what its replay was to send next";
        return Abort();
    }
  }

  // With a `seqMember`, `data` is a notification frame whose closing brace the member replaces.
  void Send(std::shared_ptr<const std::string> data, bool binary, std::string seqMember = {}) {
    if (_Closed) return;
    _Queue.push_back(Outgoing{std::move(data), binary, std::move(seqMember)});
    _QueuedBytes += _Queue.back().Size();
    const ServerOptions& o = _Context.options;
    if (_Queue.size() > o.maxQueueFrames || _QueuedBytes > o.maxQueueBytes) {
      // A client that does not read as fast as it is sent to would make the queue grow
      // without bound; cut it off and let it reconnect.
      _Leaving = std::to_string(_Queue.size()) + " frames (" + std::to_string(_QueuedBytes) +
                 " bytes) waiting to be sent, over the send-queue limit";
      return Abort();
    }
    if (!_Writing) WriteNext();
  }

  void Close(websocket::close_reason reason) {
    if (_Closed) return;
    if (!_Open) return Abort();
    _Closed = true;
    _Ws.async_close(reason, [self = this->shared_from_this()](error_code) { self->Abort(); });
  }

  // A client that never says hello would otherwise hold its descriptor for ever. The deadline is
  // on the shared grid (Ticks::After), up to a tick late, so that the connects of a tick share
  // one timer; the job does not hold the session.
  void AwaitHello() {
    const auto deadline = Clock::now() + _Context.options.helloTimeout;
    _Context.ticks.After(deadline, [weak = this->weak_from_this()] {
      const auto self = weak.lock();
      if (!self || self->_Closed || self->_HelloDone) return;
      const std::string ms = std::to_string(self->_Context.options.helloTimeout.count());
      self->_Context.log.Note("no hello within " + ms + " ms: connection closed");
      self->Close(websocket::close_reason(websocket::close_code::policy_error,
                                          "no hello within " + ms + " ms"));
    });
  }

  void ReadHello() {
    _Ws.async_read(_Buffer, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->_HelloDone = true;
      if (ec) return;
      const std::string text = beast::buffers_to_string(self->_Buffer.data());
      self->_Buffer.consume(self->_Buffer.size());
      self->OnHello(text);
    });
  }

  void OnHello(const std::string& text) {
    Checked<Hello> hello = CheckHello(text, _Ws.got_text());
    if (!hello.ok()) {
      _Context.log.Note("hello refused: " + hello.problem);
      _CloseAfterWrites = true;
      Send(std::make_shared<const std::string>(ErrorFrame(hello.problem)), false);
      return;
    }
    ClientInfo& info = hello.value.info;
    info.address = _Address;
    info.connectedAt = std::chrono::system_clock::now();
    // The log's lines are made only when there is a log.
    const bool verbose = _Context.log.Verbose();
    if (verbose) _Who = "(user " + info.user + ", platform " + info.platformID + ")";
    const auto heartbeat = _Context.options.heartbeat;
    // The book sends "ready"; what a resume replays follows as the queue drains, before anything
    // published later.
    const Joined joined =
        _Context.book.Join(this->shared_from_this(), std::move(info), hello.value.resume,
                           [heartbeat](const Joined& j) {
                             return ReadyFrame(heartbeat, j.session, j.resumed, j.secret);
                           });
    _Id = joined.id;
    _Replaying = joined.replaying;
    if (verbose) {
      _Who = "client " + std::to_string(_Id) + " " + _Who;
      std::string how = "session " + joined.session;
      if (hello.value.resume) {
        how += joined.resumed ? ", resumed after seq " + std::to_string(hello.value.resume->seq)
                              : ", not resumed (asked for " + hello.value.resume->session + ")";
      }
      _Context.log.Note(_Who + " connected, " + how);
    }
    if (heartbeat.count() > 0) AwaitHeartbeat();
    ReadLoop();
    // The replay begins once "ready" is in the queue (TakeInbox), so that the room it leaves is
    // known.
  }

  // A heartbeat goes out once nothing has been sent for the announced interval, at the last tick
  // of the shared grid before it has passed (Ticks::By): up to a tick early, never late but for
  // the I/O thread's own delays, so that the clients' heartbeats share wake-ups. A write that has
  // begun and not ended counts as sending: a heartbeat queued behind it would come no sooner.
  // The job does not hold the session: a closed connection lets it go at once.
  void AwaitHeartbeat() {
    const auto interval = _Context.options.heartbeat;
    const auto now = Clock::now();
    auto due = _LastSent + interval;
    if (due <= now) due = now + interval;  // a write under way since then
    _Context.ticks.By(due, [weak = this->weak_from_this(), interval] {
      const auto self = weak.lock();
      if (!self || self->_Closed) return;
      if (!self->_Writing && self->_Context.ticks.Reached(self->_LastSent + interval)) {
        self->Send(std::make_shared<const std::string>(HeartbeatFrame()), false);
        if (self->_Closed) return;
      }
      self->AwaitHeartbeat();
    });
  }

  // A client whose hello was accepted leaves the book, once, and the log says why: the server's
  // own reason when it ended the connection, else what ended it.
  void Leave(const std::string& what, SubscriptionBook::Ending ending) {
    if (_Id == 0) return;
    if (_Context.log.Verbose())
      _Context.log.Note(_Who + " disconnected: " + (_Leaving.empty() ? what : _Leaving));
    _Context.book.Remove(_Id, ending);
    _Id = 0;
    if (ending == SubscriptionBook::Ending::dropped) {
      _Context.SweepExpiredAfter(Clock::now() + _Context.options.historyKeep);
    }
  }

  void ReadLoop() {
    _Ws.async_read(_Buffer, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->_Closed = true;
        if (ec == websocket::error::closed) {
          // Only a normal closure ends the session: any other code is a loss to resume from.
          const websocket::close_reason& reason = self->_Ws.reason();
          self->Leave("closed by the client (code " + std::to_string(reason.code) +
                          (reason.reason.empty()
                               ? std::string()
                               : ", " + std::string(reason.reason.data(), reason.reason.size())) +
                          ")",
                      reason.code == websocket::close_code::normal
                          ? SubscriptionBook::Ending::closedCleanly
                          : SubscriptionBook::Ending::dropped);
        } else {
          self->Leave(ec.message(), SubscriptionBook::Ending::dropped);
        }
        return;
      }
      self->_Buffer.consume(self->_Buffer.size());  // clients have nothing more to say
      self->ReadLoop();
    });
  }

  // Empties the queue, except for the frame being written: Beast holds on to it until the
  // write's handler has run.
  void DropQueue() {
    const bool keepFront = _Writing && !_Queue.empty();
    _Queue.erase(_Queue.begin() + (keepFront ? 1 : 0), _Queue.end());
    _QueuedBytes = keepFront ? _Queue.front().Size() : 0;
  }

  void WriteNext() {
    if (_Queue.empty()) {
      if (_CloseAfterWrites) Close();
      return;
    }
    _Writing = true;
    _LastSent = std::chrono::steady_clock::now();
    const Outgoing& front = _Queue.front();
    _Ws.text(!front.binary);
    // A numbered notification goes out as the shared frame without its last byte, then its own
    // number: one frame, and no copy of the shared part per client.
    const std::size_t shared = front.data->size() - (front.seqMember.empty() ? 0 : 1);
    const std::array<net::const_buffer, 2> buffers{net::buffer(front.data->data(), shared),
                                                   net::buffer(front.seqMember)};
    _Ws.async_write(buffers, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->_Writing = false;
      self->_LastSent = std::chrono::steady_clock::now();
      self->_QueuedBytes -= self->_Queue.front().Size();
      self->_Queue.pop_front();
      if (ec) return self->DropQueue();
      self->ContinueReplay();
      self->WriteNext();
    });
  }

  SessionContext& _Context;
  websocket::stream<Stream> _Ws;
  beast::flat_buffer _Buffer;
  std::chrono::steady_clock::time_point _LastSent;  // when the last write began or ended
  const std::string _Address;
  struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary = false;
    std::string seqMember;  // ,"seq":N} in place of a notification's closing brace, or empty
    std::size_t Size() const {
      return data->size() + seqMember.size() - (seqMember.empty() ? 0 : 1);
    }
  };
  // Elements stay where they are while the front one is written (a deque moves none of them
  // when adding at the back or removing at the front), so its buffers stay valid.
  std::deque<Outgoing> _Queue;
  std::size_t _QueuedBytes = 0;  // the sizes of the frames in _Queue, the one being written too
  std::string _Who;              // "client ID (user U, platform P)", for the log
  std::string _Leaving;          // why the server ends the connection, when it does
  bool _HelloDone = false;
  bool _Writing = false;
  bool _Closed = false;
  bool _CloseAfterWrites = false;
  bool _Open = false;          // the WebSocket handshake is done
  bool _Replaying = false;     // a resume's replay is not all handed over yet
  bool _ReplayHanded = false;  // part of it waits in the inbox
  std::uint64_t _Id = 0;
  Mutex _InboxMu;
  std::vector<Handed> _Inbox ZOR_GUARDED_BY(_InboxMu);
  bool _InboxPosted ZOR_GUARDED_BY(_InboxMu) = false;  // a TakeInbox is on its way
};

}  // namespace zor::devserver::sockets
