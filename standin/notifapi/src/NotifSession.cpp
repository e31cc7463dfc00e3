// The session: the protocol, liveness, reconnection and delivery of one logical connection, on
// whichever WebSocket stack the Transport puts under it.
//
// Everything below that has no comment about locking is touched only on the I/O thread, which
// runs the transport's loop, so it needs no lock; Core::mu guards the flags of the Session
// base class and the outcome of the first attempt.
#include "NotifSession.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "NotifClock.h"
#include "NotifDelivery.h"
#include "NotifObserver.h"
#include "NotifProcess.h"
#include "NotifProtocol.h"
#include "NotifReconnect.h"
#include "NotifTransport.h"
#include "ZORMutex.h"
#include "ZORSettings.h"

namespace qem::notif {
namespace {

using Clock = std::chrono::steady_clock;

// How long a close waits for the session's threads to finish before it leaves them to finish
// on their own. The transport gives up its close handshake after a second and the delivery
// stops at once when no handler call is running, so this is a safety bound only.
constexpr std::chrono::milliseconds kJoinDeadline{2000};
// How long unloading the library waits for detached threads.
constexpr std::chrono::milliseconds kUnloadDeadline{5000};
// Without a frame for this many announced heartbeat intervals, the connection counts as lost.
constexpr int kHeartbeatsMissed = 3;
// The longest frame that the I/O thread reads itself rather than queue it: shorter than any
// notification (46 bytes at the least), long enough for a heartbeat. Queued, each heartbeat
// would set the delivery's alarm ticking (NotifDelivery.h) for nothing.
constexpr std::size_t kShortFrame = 40;

// Detached threads still finishing. Allocated once and never freed, so that a thread that
// outlives the bounded wait at unload still finds it.
struct FinishingThreads {
  // Taken with a session's Core::mu held, when a close leaves a thread to finish alone.
  zor::Mutex mu ZOR_ACQUIRED_AFTER(Core::mu);
  std::condition_variable cv;
  int count ZOR_GUARDED_BY(mu) = 0;
};

FinishingThreads& Finishing() {
  static FinishingThreads* const state = new FinishingThreads;
  return *state;
}

struct UnloadWait {
  ~UnloadWait() {
    if (ProcessIsExiting()) return;
    FinishingThreads& f = Finishing();
    zor::Lock lock(f.mu);
    lock.WaitFor(f.cv, kUnloadDeadline, [&]() ZOR_REQUIRES(f.mu) { return f.count == 0; });
  }
};
UnloadWait g_unloadWait;

class SessionImpl final : public Session,
                          public SocketEvents,
                          public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<Core> core, ConnectParams params, const Settings& settings)
      : Session(std::move(core)),
        _Settings(settings),
        _Params(std::move(params)),
        _Transport(
            MakeTransport(TransportOptions{_Params.endpoint, settings.maxFrameBytes,
                                           settings.connectTimeout, zor::settings::TrustFile()})),
        _ConnectTimer(_Transport->MakeTimer()),
        _Backoff(_Transport->MakeTimer()),
        _LivenessTimer(_Transport->MakeTimer()),
        _Queue(DeliveryQueue::Limits{settings.queueMaxCount, settings.queueMaxBytes},
               [this] { _Transport->Post([this] { OnQueueRoom(); }); }),
        _Policy(settings.reconnectMin, settings.reconnectMax, std::random_device{}()) {}

  bool Open() override {
    std::string why;
    if (!_Queue.Ok()) {
      Log(LogLevel::kError, "connect failed: no timer for the connection");
      return false;
    }
    if (!_Transport->Prepare(why)) {
      Log(LogLevel::kError, "connect failed: %s", why.c_str());
      return false;
    }
    // The caller runs the loop itself until the first attempt has ended, as a client that
    // connects on its own thread would: no thread has to wake up for the attempt to begin,
    // nor the caller for "ready". The session's first thread is started while the server
    // reads the hello, and it starts the second; the loop is handed to it afterwards.
    _Transport->Post([this] { StartAttempt(); });
    bool started = false;
    bool ended = false;
    for (;;) {
      {
        zor::Lock lock(core->mu);
        if (_FirstOutcome.has_value() || closing) break;
      }
      if (!started && _Phase == Phase::kHello) {
        started = StartThread(&SessionImpl::_Io, &SessionImpl::RunFirstThread, "I/O");
        if (!started) break;
      }
      if (!_Transport->RunOne()) {
        ended = true;
        break;
      }
    }
    if (!started && !ended) {
      started = StartThread(&SessionImpl::_Io, &SessionImpl::RunFirstThread, "I/O");
    }
    bool ok = false;
    {
      zor::Lock lock(core->mu);
      ok = started && _FirstOutcome.value_or(false) && !closing;
      up = ok;
    }
    if (started || ended) {
      _Queue.HandOver(ended);
      if (!ok) Close(false);
      return ok;
    }
    // No thread could be had: this one closes the session and runs the loop to its end.
    Close(false);
    while (_Transport->RunOne()) {
    }
    return false;
  }

  void AbortOpen() override {
    _Transport->Post([this] {
      if (!_Started && _Socket) FailAttempt("connect cancelled");
    });
  }

  int ReconnectNow(zor::Lock& lock) ZOR_REQUIRES(core->mu) override {
    if (up) return 0;
    const std::uint64_t ticket = ++_UrgentRequests;
    _Transport->Post([this] {
      // An attempt in progress serves the request when it ends.
      if (_ClosingLocal || _Socket) return;
      _Backoff->Cancel();
      StartAttempt();
    });
    // A bound on a wait of the caller's, in real time.
    const auto deadline = Clock::now() + _Settings.connectTimeout + std::chrono::seconds(1);
    lock.WaitUntil(core->cv, deadline, [&]() ZOR_REQUIRES(core->mu) {
      return up || closing || _UrgentServed >= ticket;
    });
    return up && !closing ? 0 : -1;
  }

  std::chrono::milliseconds ConnectTimeout() const override { return _Settings.connectTimeout; }

  void Close(bool waitForHandler) override {
    bool mayJoin = false;
    {
      zor::Lock lock(core->mu);
      closing = true;
      up = false;
      const std::thread::id self = std::this_thread::get_id();
      mayJoin = (!inHandler || waitForHandler) && self != _Io.id && self != _Delivery.id;
      core->cv.notify_all();
    }
    // Directly, not through the loop: delivery must stop even if the loop never ran.
    _Queue.Stop();
    _Transport->Post([this] {
      _ClosingLocal = true;
      _Backoff->Cancel();
      _ConnectTimer->Cancel();
      _LivenessTimer->Cancel();
      // Taken out first, so that its own events during Close are not listened to.
      const std::shared_ptr<WebSocket> socket = std::move(_Socket);
      _Socket.reset();
      if (socket) socket->Close();
      _Transport->Finish();
    });

    zor::Lock lock(core->mu);
    if (mayJoin) {
      lock.WaitFor(core->cv, kJoinDeadline,
                   [&]() ZOR_REQUIRES(core->mu) { return _Io.Done() && _Delivery.Done(); });
    }
    JoinOrDetach(_Delivery);
    JoinOrDetach(_Io);
  }

  // --- SocketEvents, on the I/O thread ---------------------------------------------------

  void OnOpened(bool ok, const std::string& why) override {
    if (_Phase != Phase::kOpening) return;
    if (!ok) return FailAttempt(why);
    _Phase = Phase::kHello;
    // After a loss, the session the server named goes on where this side left it.
    _AskedResume = !_Resume.session.empty();
    _Socket->SendText(BuildHello(_Params.hello, _AskedResume ? &_Resume : nullptr));
    // A send that failed at once has ended the attempt already.
    if (_Phase == Phase::kHello && _Socket) _Socket->StartReading();
  }

  bool OnText(std::string_view text) override {
    if (_Phase == Phase::kLive) {
      _LastRx = SessionNow();
      // Numbered here rather than on the delivery thread, so that the next hello can name the
      // last one taken even while it still waits in the queue.
      if (!_Resume.session.empty() && !TakeNumber(NotificationSeq(text))) return true;
      if (text.size() <= kShortFrame) {
        ParseServerFrame(text, _ShortFrame);
        if (_ShortFrame.kind != ServerFrame::Kind::kNotification) {
          LogIgnored(_ShortFrame, text);
          return true;
        }
      }
      try {
        if (!_Queue.Push(text)) _ReadingPaused = true;
      } catch (const std::bad_alloc&) {
        Log(LogLevel::kError, "frame dropped: out of memory");
      }
      return !_ReadingPaused;
    }
    if (_Phase != Phase::kHello) return false;
    const ServerFrame frame = ParseServerFrame(text);
    switch (frame.kind) {
      case ServerFrame::Kind::kReady:
        _Heartbeat = std::chrono::milliseconds(frame.heartbeatMs);
        AttemptSucceeded();
        StartNumbering(frame);
        // A full queue, left from the last link, holds this one too.
        return _Phase == Phase::kLive && !_ReadingPaused;
      case ServerFrame::Kind::kError:
        Log(LogLevel::kError, "server refused the hello: %s", frame.message.c_str());
        FailAttempt("refused by the server");
        return false;
      case ServerFrame::Kind::kIgnored:
      case ServerFrame::Kind::kNotification:
        // Nothing is delivered before "ready".
        Log(LogLevel::kDebug, "frame ignored before ready: %.*s", static_cast<int>(text.size()),
            text.data());
        return true;
    }
    return true;
  }

  void OnSignOfLife() override { _LastRx = SessionNow(); }

  void OnBurstEnd() override { _Queue.Flush(); }

  void OnFailed(const std::string& why) override {
    if (_Phase == Phase::kOpening || _Phase == Phase::kHello) {
      return FailAttempt(why == "" ? "connection failed" : why);
    }
    if (_Phase == Phase::kLive) Lose(why);
  }

  void OnRefused(const std::string& why) override {
    if (_Phase == Phase::kLive && !_Resume.session.empty()) {
      // What a resume replays first is the frame that broke the rules, which would end every
      // resumed connection in the same way.
      Log(LogLevel::kInfo,
          "session given up: a frame broke the rules, notifications may have been missed");
      Observe(QEMOmniNotifApiEvent_MayHaveMissed, "the session was given up");
      _Resume = ResumePoint();
    }
    OnFailed(why);
  }

 private:
  enum class Phase { kNone, kOpening, kHello, kLive };

  // One of the session's two threads; the session's members _Io and _Delivery, guarded by
  // Core::mu as a whole.
  struct Worker {
    std::thread thread;
    std::thread::id id;
    bool started = false;
    bool finished = false;  // its body has returned
    bool detached = false;  // it was detached and counts as finishing
    bool Done() const { return !started || finished; }
  };

  // Starts the worker `which` running `body`; false when no thread could be had.
  bool StartThread(Worker SessionImpl::*which, void (*body)(SessionImpl&), const char* name)
      ZOR_EXCLUDES(core->mu) {
    std::shared_ptr<SessionImpl> self = shared_from_this();
    Worker& worker = this->*which;
    // Made without the lock: a thread start takes tens of microseconds, and the first thread
    // starts the second while Open's caller checks for "ready" under the lock.
    std::thread thread;
    try {
      thread = std::thread([self, &worker, body, name]() mutable {
        {
          // Nothing of the session runs before the worker is on record: a Close on this
          // thread must know it for its own. The creator records it right after the start.
          zor::Lock gate(self->core->mu);
          gate.Wait(self->core->cv, [&]() ZOR_REQUIRES(self->core->mu) { return worker.started; });
        }
        try {
          body(*self);
        } catch (...) {
          Log(LogLevel::kError, "%s thread ended by an exception", name);
        }
        bool wasDetached = false;
        {
          zor::Lock done(self->core->mu);
          worker.finished = true;
          wasDetached = worker.detached;
          self->core->cv.notify_all();
        }
        // The session (and its transport) must be gone before the count says this thread is
        // done.
        self.reset();
        if (wasDetached) DetachedThreadFinished();
      });
    } catch (const std::exception&) {
      Log(LogLevel::kError, "connect failed: no thread for the connection");
      return false;
    }
    zor::Lock lock(core->mu);
    worker.id = thread.get_id();
    worker.thread = std::move(thread);
    worker.started = true;
    core->cv.notify_all();
    return true;
  }

  // Joins a worker that has finished; leaves one that has not to finish alone, counted. Lets
  // the mutex go for the join (the caller's lock holds it again on return).
  void JoinOrDetach(Worker& worker) ZOR_REQUIRES(core->mu) {
    if (!worker.thread.joinable()) return;
    if (worker.finished) {
      std::thread finished = std::move(worker.thread);
      core->mu.unlock();
      finished.join();
      core->mu.lock();
      return;
    }
    // Still running (in the handler, on its own thread, or slow to stop): let it finish alone.
    worker.detached = true;
    DetachedThreadStarted();
    worker.thread.detach();
  }

  // The body of both of the session's threads (NotifDelivery.h): the one that runs the loop
  // also calls the handler while the handler returns promptly.
  void RunThread(int which) {
    _Queue.RunThread(
        which, [this] { return _Transport->RunOne(); },
        [this](std::string_view text) { DeliverFrame(text); });
  }

  // The first thread starts the second, beside the connect that Open runs, so that Open pays
  // for one thread start only.
  static void RunFirstThread(SessionImpl& s) {
    if (!s.StartThread(&SessionImpl::_Delivery, &SessionImpl::RunSecondThread, "delivery")) {
      s.Close(false);
    }
    s.RunThread(0);
  }
  static void RunSecondThread(SessionImpl& s) { s.RunThread(1); }

  // On whichever thread delivers (NotifDelivery.h).
  void DeliverFrame(std::string_view text) {
    ParseServerFrame(text, _Frame);
    if (_Frame.kind != ServerFrame::Kind::kNotification) return LogIgnored(_Frame, text);
    Log(LogLevel::kDebug, "notification key=%s payload=%s", _Frame.key.c_str(),
        _Frame.payload.c_str());
    core->Deliver(*this, _Frame.payload, _Frame.key);
  }

  static void LogIgnored(const ServerFrame& frame, std::string_view text) {
    if (frame.kind == ServerFrame::Kind::kReady) {
      // Not its text: a ready may hold a session's secret.
      Log(LogLevel::kDebug, "frame ignored: a further ready");
      return;
    }
    Log(LogLevel::kDebug, "frame ignored: %.*s", static_cast<int>(text.size()), text.data());
  }

  void StartAttempt() {
    if (_ClosingLocal) return;
    {
      zor::Lock lock(core->mu);
      _AttemptTicket = _UrgentRequests;
    }
    _Phase = Phase::kOpening;
    _Socket = _Transport->NewSocket(*this);
    _ConnectTimer->Start(_Settings.connectTimeout, [this] {
      if (_Phase == Phase::kOpening || _Phase == Phase::kHello) FailAttempt("connect timed out");
    });
    _Socket->Open();
  }

  // What the "ready" answering our hello makes of the session: the one asked for goes on, or
  // numbering starts over with the one it names (none for a server that numbers nothing).
  void StartNumbering(const ServerFrame& ready) {
    const bool resumed = _AskedResume && ready.resumed && ready.session == _Resume.session;
    if (resumed) {
      Log(LogLevel::kInfo, "session resumed after notification %llu",
          static_cast<unsigned long long>(_Resume.seq));
      if (!ready.secret.empty()) _Resume.secret = ready.secret;
      return;
    }
    if (_AskedResume) {
      Log(LogLevel::kInfo,
          "session not resumed: notifications sent while disconnected may have been missed");
      Observe(QEMOmniNotifApiEvent_MayHaveMissed, "the server did not resume the session");
    }
    _Resume.session = ready.session;
    _Resume.seq = 0;
    // Only the client that began the session learns it; a server that gives none gets resumes
    // without one.
    _Resume.secret = ready.secret;
  }

  // A notification's number, 0 for none: false when it was taken already and is to be dropped.
  bool TakeNumber(std::uint64_t seq) {
    if (seq == 0) return true;
    const std::uint64_t last = _Resume.seq;
    if (seq <= last) {
      Log(LogLevel::kDebug, "notification %llu dropped: %llu was taken already",
          static_cast<unsigned long long>(seq), static_cast<unsigned long long>(last));
      return false;
    }
    if (seq - last > 1) {
      Log(LogLevel::kInfo, "notifications may have been missed: %llu follows %llu",
          static_cast<unsigned long long>(seq), static_cast<unsigned long long>(last));
      Observe(QEMOmniNotifApiEvent_MayHaveMissed,
              "notification " + std::to_string(seq) + " follows " + std::to_string(last));
    }
    _Resume.seq = seq;
    return true;
  }

  void DropSocket() {
    _Phase = Phase::kNone;
    _ConnectTimer->Cancel();
    _LivenessTimer->Cancel();
    const std::shared_ptr<WebSocket> socket = std::move(_Socket);
    _Socket.reset();
    if (socket) socket->Abort();
  }

  void FailAttempt(const std::string& why) {
    Log(LogLevel::kError, "connect failed: %s", why.c_str());
    DropSocket();
    if (!_Started) {
      zor::Lock lock(core->mu);
      _FirstOutcome = false;
      core->cv.notify_all();
      return;
    }
    bool again = false;
    {
      zor::Lock lock(core->mu);
      if (_AttemptTicket > _UrgentServed) _UrgentServed = _AttemptTicket;
      // A Connect that asked for an attempt while this one, begun before, was under way gets
      // one of its own now.
      again = _UrgentRequests > _UrgentServed;
      core->cv.notify_all();
    }
    if (again && !_ClosingLocal) return StartAttempt();
    ScheduleReconnect();
  }

  void AttemptSucceeded() {
    _Phase = Phase::kLive;
    _ConnectTimer->Cancel();
    _Policy.Up(SessionNow());
    _LastRx = SessionNow();
    _NextPing = _LastRx + _Settings.pingInterval;
    ArmLiveness();
    const bool first = !_Started;
    _Started = true;
    zor::Lock lock(core->mu);
    if (first) {
      _FirstOutcome = true;
    } else {
      if (_AttemptTicket > _UrgentServed) _UrgentServed = _AttemptTicket;
      up = !closing;
      Log(LogLevel::kInfo, "reconnected");
    }
    core->cv.notify_all();
    lock.Unlock();
    if (!first) Observe(QEMOmniNotifApiEvent_Reconnected, "");
  }

  void Lose(const std::string& why) {
    if (_ClosingLocal) return;
    Log(LogLevel::kInfo, "connection lost: %s", why.c_str());
    Observe(QEMOmniNotifApiEvent_Lost, why);
    {
      zor::Lock lock(core->mu);
      up = false;
      core->cv.notify_all();
    }
    DropSocket();
    _Policy.Lost(SessionNow());
    ScheduleReconnect();
  }

  void ScheduleReconnect() {
    if (_ClosingLocal) return;
    const std::chrono::milliseconds delay = _Policy.NextDelay();
    Log(LogLevel::kInfo, "reconnecting in %lld ms", static_cast<long long>(delay.count()));
    _Backoff->Start(delay, [this] {
      // A socket already there was opened at a Connect's request while this wait was ending.
      if (_ClosingLocal || _Socket) return;
      StartAttempt();
    });
  }

  void OnQueueRoom() {
    _ReadingPaused = false;
    if (_Socket && _Phase == Phase::kLive && !_ClosingLocal) {
      // The server was not silent while we did not read: its silence counts from now.
      _LastRx = SessionNow();
      _Socket->ResumeReading();
    }
  }

  // How long the server may stay silent: the idle timeout on a stack that pings (pongs answer
  // the pings), a few heartbeat intervals when the server announced a heartbeat (the shorter of
  // the two when both apply), and no bound otherwise: then a lost server shows only through
  // the transport's own errors.
  std::optional<std::chrono::milliseconds> SilenceBound() const {
    std::optional<std::chrono::milliseconds> bound;
    if (_Socket && _Socket->CanPing()) bound = _Settings.idleTimeout;
    if (_Heartbeat.count() > 0) {
      const std::chrono::milliseconds beats = kHeartbeatsMissed * _Heartbeat;
      bound = bound ? std::min(*bound, beats) : beats;
    }
    return bound;
  }

  // Pings and the silence deadline share one timer, set for whichever is due first: a link
  // that pings and hears its pongs wakes once per ping and for nothing in between. The
  // deadline is where it would pass if nothing more arrived; when the timer fires for it
  // early because something did arrive, the timer is simply set again.
  void ArmLiveness() {
    const std::optional<std::chrono::milliseconds> bound = SilenceBound();
    const bool pings = _Socket && _Socket->CanPing();
    if (!bound && !pings) return;
    Clock::time_point due = pings ? _NextPing : Clock::time_point::max();
    if (bound) due = std::min(due, _LastRx + *bound);
    _LivenessTimer->StartAt(due, [this, bound, pings] {
      if (_Phase != Phase::kLive) return;
      const Clock::time_point now = SessionNow();
      // Not reading, we cannot see what the server sends: our pause is not its silence.
      if (_ReadingPaused) _LastRx = now;
      if (bound && now - _LastRx >= *bound) {
        return Lose("nothing received within the idle timeout");
      }
      if (pings && now >= _NextPing) {
        _Socket->Ping();
        if (_Phase != Phase::kLive) return;
        _NextPing = now + _Settings.pingInterval;
      }
      ArmLiveness();
    });
  }

  const Settings _Settings;
  const ConnectParams _Params;
  const std::unique_ptr<Transport> _Transport;
  const std::unique_ptr<Timer> _ConnectTimer;
  const std::unique_ptr<Timer> _Backoff;
  const std::unique_ptr<Timer> _LivenessTimer;  // pings and the silence deadline
  DeliveryQueue _Queue;
  Worker _Io ZOR_GUARDED_BY(core->mu);
  Worker _Delivery ZOR_GUARDED_BY(core->mu);

  std::optional<bool> _FirstOutcome ZOR_GUARDED_BY(core->mu);  // how Open's attempt ended
  // Connects that found the session reconnecting asked for an attempt now (see ReconnectNow);
  // the requests up to `_UrgentServed` have had theirs.
  std::uint64_t _UrgentRequests ZOR_GUARDED_BY(core->mu) = 0;
  std::uint64_t _UrgentServed ZOR_GUARDED_BY(core->mu) = 0;
  // The Connect requests the attempt under way serves.
  std::uint64_t _AttemptTicket ZOR_GUARDED_BY(core->mu) = 0;

  bool _Started = false;  // the first attempt succeeded: later ones are reconnects
  std::shared_ptr<WebSocket> _Socket;
  Phase _Phase = Phase::kNone;
  bool _ReadingPaused = false;
  bool _ClosingLocal = false;
  ReconnectPolicy _Policy;
  std::chrono::milliseconds _Heartbeat{0};  // announced by the last "ready"
  // The session the last "ready" named (empty for none) and the highest seq of it taken for
  // delivery: handed to the handler or queued for it.
  ResumePoint _Resume;
  bool _AskedResume = false;  // the hello of the attempt under way asked to resume
  Clock::time_point _LastRx;
  Clock::time_point _NextPing;
  ServerFrame _Frame;       // the deliverer's: the last frame parsed, kept for its capacity
  ServerFrame _ShortFrame;  // the I/O thread's, for the frames it reads itself
};

}  // namespace

void DetachedThreadStarted() {
  FinishingThreads& f = Finishing();
  zor::Lock lock(f.mu);
  ++f.count;
}

void DetachedThreadFinished() {
  FinishingThreads& f = Finishing();
  zor::Lock lock(f.mu);
  --f.count;
  f.cv.notify_all();
}

std::shared_ptr<Session> MakeSession(std::shared_ptr<Core> core, ConnectParams params,
                                     const Settings& settings) {
  return std::make_shared<SessionImpl>(std::move(core), std::move(params), settings);
}

}  // namespace qem::notif
