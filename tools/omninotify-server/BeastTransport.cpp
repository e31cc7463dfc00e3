// The listener: the acceptor and the I/O thread, the shutdown that closes every session, the
// silence, and the pushes of the state to the event streams.
#include <ZORMutex.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "HttpSession.h"
#include "SessionContext.h"
#include "SocketTypes.h"
#include "Transport.h"

namespace zor::devserver {
namespace sockets {
namespace {

constexpr std::chrono::milliseconds kStopGrace{1000};
// After a failed accept (descriptors exhausted, say), the pause before the next one.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Connections taken from the backlog at once after an accept, before the other sessions' turn.
constexpr int kAcceptBurst = 16;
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
}  // namespace sockets

std::unique_ptr<Transport> MakeBeastTransport(const ServerOptions& options, SubscriptionBook& book,
                                              const ServerLog& log) {
  return std::make_unique<sockets::BeastTransport>(options, book, log);
}

}  // namespace zor::devserver
