#include "Sessions.h"

#include <ZORMutex.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#if ZOR_DEVSERVER_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zor::devserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;

// TLS is OpenSSL's: a build without it (Windows) has neither its stream nor its context, and a
// server asked for TLS there refuses to start.
#if ZOR_DEVSERVER_TLS
namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using TlsContext = ssl::context;

// The server's certificate chain and key; false with the reason when they did not load.
bool LoadTls(std::optional<TlsContext>& context, const ServerOptions& options, std::string* why) {
  try {
    context.emplace(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    context->use_certificate_chain_file(options.certFile);
    context->use_private_key_file(options.keyFile, ssl::context::pem);
    return true;
  } catch (const std::exception& e) {
    *why = std::string("certificate or key not loaded: ") + e.what();
    return false;
  }
}
#else
struct TlsStream {};   // never made
struct TlsContext {};  // never made

bool LoadTls(std::optional<TlsContext>&, const ServerOptions&, std::string* why) {
  *why = "this build serves no TLS (built without OpenSSL)";
  return false;
}
#endif

constexpr std::size_t kMaxBodyBytes = 1024 * 1024;   // REST bodies
constexpr std::size_t kMaxFrameBytes = 1024 * 1024;  // frames from clients
constexpr std::chrono::seconds kHttpTimeout{30};
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::milliseconds kStopGrace{1000};
// After a failed accept (descriptors exhausted, say), the pause before the next one.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Connections taken from the backlog at once after an accept, before the other sessions' turn.
constexpr int kAcceptBurst = 16;
// How often an idle event stream gets a comment, so that a peer that went away is noticed.
constexpr std::chrono::seconds kKeepAliveInterval{15};
// The event streams get the state at most once in this time: the changes in between go out as
// one push of the newest state, so that a publisher's rate does not depend on how often the state
// changes.
constexpr std::chrono::milliseconds kStatePushInterval{100};
// Writing the state to every stream costs the I/O thread, which also serves the clients and the
// routes, in proportion to the bytes: a push of more than this rate allows at the shortest
// interval waits longer before the next, up to the longest interval, so that a console still sees
// a change within about half a second. Measured with zor-bench-events: with 100 consoles of a
// 200 kB state, publishing keeps about nine tenths of its rate without them.
constexpr std::size_t kStatePushBytesPerSecond = 32 * 1024 * 1024;
constexpr std::chrono::milliseconds kStatePushMaxInterval{500};
// The coarsest tick of the timers the sessions share (Ticks).
constexpr std::chrono::milliseconds kMaxTick{1000};

using Clock = std::chrono::steady_clock;

// A timer the I/O thread shares among everything due at about the same time. Each job runs at a
// tick of one grid (the multiples of the tick on the steady clock), so that the heartbeats of
// thousands of clients, each due at a time of its own, take one wake-up per tick at most instead
// of one each, and so does the sweep of expired sessions. Nothing is armed while no job waits.
// I/O thread only.
class Ticks {
 public:
  Ticks(net::io_context& ioc, Clock::duration tick) : _Timer(ioc), _Tick(tick) {}

  // `job` runs at the last tick at or before `at`, so up to a tick early; at the next tick when
  // that one has passed.
  void By(Clock::time_point at, std::function<void()> job) { Add(Floor(at), std::move(job)); }
  // `job` runs at the first tick at or after `at`, so up to a tick late, never early.
  void After(Clock::time_point at, std::function<void()> job) {
    const std::int64_t floor = Floor(at);
    Add(floor * _Tick < at.time_since_epoch() ? floor + 1 : floor, std::move(job));
  }
  // Whether the tick a job given By(at) waits for has come.
  bool Reached(Clock::time_point at) const { return Floor(at) <= Floor(Clock::now()); }

  // Every job waiting is dropped, and those given from now on too (the server stops).
  void Stop() {
    _Stopped = true;
    _Jobs.clear();
    _Armed.reset();
    _Timer.cancel();
  }

 private:
  std::int64_t Floor(Clock::time_point t) const {
    return static_cast<std::int64_t>(t.time_since_epoch() / _Tick);
  }

  void Add(std::int64_t tick, std::function<void()> job) {
    if (_Stopped) return;
    _Jobs[tick].push_back(std::move(job));
    Arm();
  }

  void Arm() {
    if (_Jobs.empty()) return;
    const std::int64_t first = _Jobs.begin()->first;
    if (_Armed && *_Armed <= first) return;
    // A wait for a later tick ends aborted, or, had it ended already, finds itself replaced.
    _Armed = first;
    _Timer.expires_at(Clock::time_point(first * _Tick));
    _Timer.async_wait([this, first](error_code ec) {
      if (ec || _Stopped || _Armed != first) return;
      _Armed.reset();
      Fire();
    });
  }

  void Fire() {
    const std::int64_t now = Floor(Clock::now());
    std::vector<std::function<void()>> due;
    while (!_Jobs.empty() && _Jobs.begin()->first <= now) {
      auto& jobs = _Jobs.begin()->second;
      if (due.empty()) {
        due.swap(jobs);
      } else {
        due.insert(due.end(), std::make_move_iterator(jobs.begin()),
                   std::make_move_iterator(jobs.end()));
      }
      _Jobs.erase(_Jobs.begin());
    }
    // A job may add others, for later ticks.
    for (auto& job : due) job();
    Arm();
  }

  net::steady_timer _Timer;
  const Clock::duration _Tick;
  std::map<std::int64_t, std::vector<std::function<void()>>> _Jobs;  // by tick
  std::optional<std::int64_t> _Armed;                                // the tick the timer waits for
  bool _Stopped = false;
};

// A tenth of the heartbeat interval, at most a second: how early a heartbeat may go out, and how
// late the state may show an expired session.
Clock::duration TickFor(const ServerOptions& options) {
  if (options.heartbeat.count() <= 0) return kMaxTick;
  return std::clamp<Clock::duration>(options.heartbeat / 10, std::chrono::milliseconds(1),
                                     kMaxTick);
}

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
      : options(o), book(b), log(l), ioc(io), ticks(io, TickFor(o)) {}

  const ServerOptions& options;
  SubscriptionBook& book;
  const ServerLog& log;
  const Routes* routes = nullptr;
  net::io_context& ioc;
  Ticks ticks;
  std::vector<std::weak_ptr<Closable>> tracked;  // every session, for the shutdown
  std::size_t trackedLive = 0;  // how many were still open when `tracked` was last pruned
  std::vector<std::weak_ptr<StateStream>> streams;  // the open event streams
  std::atomic<std::size_t> streamCount{0};          // streams' size, for other threads
  // Changes of the book, counted from any thread; the state event last made, and the count it
  // was made at (it holds at least those changes), shared by every stream it goes to.
  std::atomic<std::uint64_t> stateChanges{0};
  std::shared_ptr<const std::string> stateEvent;
  std::uint64_t stateEventChanges = 0;

  // The state as an event: the one last made while the book has not changed since, so that
  // consoles opened together or pushed to together cost one document.
  std::shared_ptr<const std::string> StateEventNow() {
    const std::uint64_t changes = stateChanges.load();
    if (!stateEvent || stateEventChanges != changes) {
      stateEvent = std::make_shared<const std::string>(StateEvent(book.StateJson()));
      stateEventChanges = changes;
    }
    return stateEvent;
  }

  // Pruned once it has doubled since it was last, so that tracking costs the same whatever the
  // number of connections.
  void Track(const std::shared_ptr<Closable>& c) {
    if (tracked.size() >= 2 * trackedLive + 16) {
      tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                   [](const std::weak_ptr<Closable>& w) { return w.expired(); }),
                    tracked.end());
      trackedLive = tracked.size();
    }
    tracked.push_back(c);
  }

  // A session's connection ended and the book keeps it until `at`: the book is looked at then,
  // so that the state shows it gone within a tick even when nothing else happens. One look
  // waits at a time, for the soonest.
  void SweepExpiredAfter(Clock::time_point at) {
    if (expirySweep && *expirySweep <= at) return;
    expirySweep = at;
    ticks.After(at, [this, at] {
      if (expirySweep != at) return;  // a sooner one took its place
      expirySweep.reset();
      if (const auto next = book.ForgetExpired()) SweepExpiredAfter(*next);
    });
  }
  std::optional<Clock::time_point> expirySweep;  // when the waiting look is for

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

// "A.B.C.D:PORT" or "[V6]:PORT", from the address the accept gave. Made at every connect, so IPv4,
// the usual case, is formatted by hand.
std::string AddressText(const tcp::endpoint& remote) {
  const auto append = [](std::string& out, unsigned value) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  };
  std::string text;
  if (remote.address().is_v4()) {
    text.reserve(21);
    const auto bytes = remote.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) text += '.';
      append(text, bytes[i]);
    }
  } else {
    text = "[" + remote.address().to_string() + "]";
  }
  text += ':';
  append(text, remote.port());
  return text;
}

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
  HttpSession(SessionContext& context, tcp::socket&& socket, std::string address, Args&... args)
      : _Context(context), _Address(std::move(address)), _Stream(std::move(socket), args...) {}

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
  void Abort() override {
    _Closed = true;
    beast::get_lowest_layer(_Stream).close();
  }

 private:
  void Read() {
    if (_Closed) return;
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
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
      return refuse(400, "malformed request");
    }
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
      beast::get_lowest_layer(_Stream).expires_never();
      auto ws = std::make_shared<WebSocketSession<Stream>>(_Context, std::move(_Stream),
                                                           std::move(_Address));
      _Context.Track(ws);
      ws->Accept(std::move(req));
      return;
    }
    if (answer.then == HttpAnswer::Then::streamState) {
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
    res->prepare_payload();
    // The length stays that of the body a GET would get.
    if (answer.headOnly) res->body().clear();
    beast::get_lowest_layer(_Stream).expires_after(kHttpTimeout);
    http::async_write(_Stream, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->Abort();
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

class BeastTransport final : public Transport {
 public:
  BeastTransport(const ServerOptions& options, SubscriptionBook& book, const ServerLog& log)
      : _Options(options), _Log(log), _Context(options, book, log, _Ioc) {}
  ~BeastTransport() override { Stop(); }

  bool Listen(std::string* error) override;
  const std::string& BaseUrl() const override { return _BaseUrl; }
  std::uint16_t Port() const override { return _Port; }
  void Run(const Routes& routes) override;
  void Stop() override;
  void SetSilent(bool silent) override;
  void StateChanged() override;

 private:
  // On the I/O thread: the next push at once, or when the interval since the last one is over.
  void SchedulePush();
  void PushState();

  void Accept();
  // A connection accepted, from _Peer: its HTTP session begins.
  void Open(tcp::socket socket);
  void Shutdown();
  void AwaitClosed(std::chrono::steady_clock::time_point deadline);

  const ServerOptions& _Options;
  const ServerLog& _Log;
  std::optional<TlsContext> _SslContext;  // before the io_context, which may outlive streams
  net::io_context _Ioc{1};
  SessionContext _Context;  // I/O thread only, once running
  std::string _BaseUrl;
  std::uint16_t _Port = 0;
  tcp::acceptor _Acceptor{_Ioc};
  tcp::endpoint _Peer;  // the last connection's, from the accept
  net::steady_timer _AcceptRetry{_Ioc};
  net::steady_timer _PushTimer{_Ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> _Guard;
  std::thread _Thread;
  // I/O thread only.
  bool _AcceptFailing = false;  // since the last accept that worked
  bool _StoppingIo = false;
  std::optional<net::steady_timer> _GraceTimer;
  std::atomic<bool> _PushPending{false};  // a push of the state is on its way
  std::chrono::steady_clock::time_point _LastPush;
  std::chrono::milliseconds _PushInterval = kStatePushInterval;  // after _LastPush

  Mutex _SilenceMu;
  std::condition_variable _SilenceChanged;
  bool _Silent ZOR_GUARDED_BY(_SilenceMu) = false;
  bool _Stopping ZOR_GUARDED_BY(_SilenceMu) = false;
};

bool BeastTransport::Listen(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  const bool tls = !_Options.certFile.empty() || !_Options.keyFile.empty();
  if (tls) {
    if (_Options.certFile.empty() || _Options.keyFile.empty()) {
      return fail("TLS needs both a certificate and a key");
    }
    std::string why;
    if (!LoadTls(_SslContext, _Options, &why)) return fail(why);
  }

  error_code ec;
  const auto address = net::ip::make_address(_Options.host, ec);
  if (ec) return fail("not an IP address: " + _Options.host);
  const tcp::endpoint endpoint(address, _Options.port);
  _Acceptor.open(endpoint.protocol(), ec);
  if (!ec) _Acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) _Acceptor.bind(endpoint, ec);
  if (!ec) _Acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) _Acceptor.non_blocking(true, ec);
  if (ec)
    return fail("cannot listen on " + _Options.host + ":" + std::to_string(_Options.port) + ": " +
                ec.message());
  _Port = _Acceptor.local_endpoint().port();
  const std::string hostText = address.is_v6() ? "[" + _Options.host + "]" : _Options.host;
  _BaseUrl = std::string(tls ? "https" : "http") + "://" + hostText + ":" + std::to_string(_Port);
  return true;
}

void BeastTransport::Run(const Routes& routes) {
  _Context.routes = &routes;
  _Guard.emplace(net::make_work_guard(_Ioc));
  Accept();
  _Thread = std::thread([this] { _Ioc.run(); });
}

void BeastTransport::Accept() {
  _Acceptor.async_accept(_Peer, [this](error_code ec, tcp::socket socket) {
    if (_StoppingIo || ec == net::error::operation_aborted) return;
    if (ec) {
      // The connection waits in the backlog; accepting stops only with the server.
      if (!_AcceptFailing) {
        _Log.Note("accept failed (" + ec.message() + "); retrying every " +
                  std::to_string(kAcceptRetry.count()) + " ms");
      }
      _AcceptFailing = true;
      _AcceptRetry.expires_after(kAcceptRetry);
      _AcceptRetry.async_wait([this](error_code waited) {
        if (!waited && !_StoppingIo) Accept();
      });
      return;
    }
    if (_AcceptFailing) _Log.Note("accepting again");
    _AcceptFailing = false;
    Open(std::move(socket));
    // Connections that came meanwhile are taken at once, a few, without a wait for each; the
    // acceptor does not block, and any failure is the wait's to report.
    for (int more = 0; more < kAcceptBurst; ++more) {
      tcp::socket next(_Ioc);
      _Acceptor.accept(next, _Peer, ec);
      if (ec) break;
      Open(std::move(next));
    }
    Accept();
  });
}

void BeastTransport::Open(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string address = AddressText(_Peer);
  std::shared_ptr<Closable> session;
#if ZOR_DEVSERVER_TLS
  if (_SslContext) {
    auto s = std::make_shared<HttpSession<TlsStream>>(_Context, std::move(socket),
                                                      std::move(address), *_SslContext);
    s->Run();
    session = s;
  } else
#endif
  {
    auto s =
        std::make_shared<HttpSession<PlainStream>>(_Context, std::move(socket), std::move(address));
    s->Run();
    session = s;
  }
  _Context.Track(session);
}

void BeastTransport::Shutdown() {
  _StoppingIo = true;
  error_code ec;
  _Acceptor.close(ec);
  _AcceptRetry.cancel();
  _PushTimer.cancel();
  _Context.ticks.Stop();
  for (auto& weak : _Context.tracked) {
    if (auto c = weak.lock()) c->Close();
  }
  _Guard.reset();
  _GraceTimer.emplace(_Ioc);
  AwaitClosed(std::chrono::steady_clock::now() + kStopGrace);
}

// Looks every few milliseconds whether every session has gone; whatever has not finished its
// close handshake by the deadline is cut off.
void BeastTransport::AwaitClosed(std::chrono::steady_clock::time_point deadline) {
  const auto& tracked = _Context.tracked;
  const bool allGone = std::all_of(tracked.begin(), tracked.end(),
                                   [](const std::weak_ptr<Closable>& w) { return w.expired(); });
  if (allGone) return;
  if (std::chrono::steady_clock::now() >= deadline) {
    for (auto& weak : tracked) {
      if (auto c = weak.lock()) c->Abort();
    }
    return;
  }
  _GraceTimer->expires_after(std::chrono::milliseconds(10));
  _GraceTimer->async_wait([this, deadline](error_code) { AwaitClosed(deadline); });
}

void BeastTransport::Stop() {
  {
    Lock lock(_SilenceMu);
    _Stopping = true;
    _Silent = false;
  }
  _SilenceChanged.notify_all();
  if (_Thread.joinable()) {
    net::post(_Ioc, [this] { Shutdown(); });
    _Thread.join();
  }
}

void BeastTransport::SetSilent(bool silent) {
  {
    Lock lock(_SilenceMu);
    if (_Silent == silent || _Stopping) return;
    _Silent = silent;
  }
  _SilenceChanged.notify_all();
  if (silent) {
    // Holds the I/O thread until the silence ends.
    net::post(_Ioc, [this] {
      Lock lock(_SilenceMu);
      lock.Wait(_SilenceChanged,
                [this]() ZOR_NO_THREAD_SAFETY_ANALYSIS { return !_Silent || _Stopping; });
    });
  }
}

// Costs a publisher two atomic operations: the document is made on the I/O thread, at most once
// per push interval, whatever the number of changes and streams.
void BeastTransport::StateChanged() {
  _Context.stateChanges.fetch_add(1);
  if (_Context.streamCount == 0 || _PushPending.exchange(true)) return;
  net::post(_Ioc, [this] { SchedulePush(); });
}

void BeastTransport::SchedulePush() {
  if (_StoppingIo) return;
  const auto due = _LastPush + _PushInterval;
  if (std::chrono::steady_clock::now() >= due) return PushState();
  _PushTimer.expires_at(due);
  _PushTimer.async_wait([this](error_code ec) {
    if (!ec && !_StoppingIo) PushState();
  });
}

void BeastTransport::PushState() {
  // Cleared before the state is read: a change after this point schedules another push.
  _PushPending = false;
  _LastPush = std::chrono::steady_clock::now();
  const auto streams = _Context.OpenStreams();
  if (streams.empty()) return;
  const auto event = _Context.StateEventNow();
  for (const auto& stream : streams) stream->Push(event);
  const std::size_t bytes = event->size() * streams.size();
  _PushInterval = std::clamp(std::chrono::milliseconds(bytes * 1000 / kStatePushBytesPerSecond),
                             kStatePushInterval, kStatePushMaxInterval);
}

}  // namespace

std::unique_ptr<Transport> MakeBeastTransport(const ServerOptions& options, SubscriptionBook& book,
                                              const ServerLog& log) {
  return std::make_unique<BeastTransport>(options, book, log);
}

}  // namespace zor::devserver
