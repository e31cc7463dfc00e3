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

#include "NotifDelivery.h"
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

// Detached threads still finishing. Allocated once and never freed, so that a thread that
// outlives the bounded wait at unload still finds it.
struct FinishingThreads {
  zor::Mutex mu;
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
        settings_(settings),
        params_(std::move(params)),
        transport_(MakeTransport(TransportOptions{params_.endpoint, settings.maxFrameBytes,
                                                  settings.connectTimeout, TrustFile()})),
        connectTimer_(transport_->MakeTimer()),
        backoff_(transport_->MakeTimer()),
        pingTimer_(transport_->MakeTimer()),
        idleTimer_(transport_->MakeTimer()),
        queue_(DeliveryQueue::Limits{settings.queueMaxCount, settings.queueMaxBytes},
               [this] { transport_->Post([this] { OnQueueRoom(); }); }),
        policy_(settings.reconnectMin, settings.reconnectMax, std::random_device{}()) {}

  bool Open() override {
    std::string why;
    if (!transport_->Prepare(why)) {
      Log(LogLevel::kError, "connect failed: %s", why.c_str());
      return false;
    }
    if (!StartThread(
            &SessionImpl::io_, [](SessionImpl& s) { s.transport_->Run(); }, "I/O"))
      return false;
    transport_->Post([this] { StartAttempt(); });
    bool ok = false;
    {
      zor::Lock lock(core->mu);
      // The attempt ends within the connect timeout; the second is a safety margin.
      lock.WaitFor(core->cv, settings_.connectTimeout + std::chrono::seconds(1),
                   [&]() ZOR_REQUIRES(core->mu) { return firstOutcome_.has_value() || closing; });
      ok = firstOutcome_.value_or(false) && !closing;
      up = ok;
    }
    if (ok && !StartThread(
                  &SessionImpl::delivery_, [](SessionImpl& s) { s.RunDelivery(); }, "delivery")) {
      ok = false;
    }
    if (!ok) Close(false);
    return ok;
  }

  void AbortOpen() override {
    transport_->Post([this] {
      if (!started_ && socket_) FailAttempt("connect cancelled");
    });
  }

  int ReconnectNow(zor::Lock& lock) ZOR_REQUIRES(core->mu) override {
    if (up) return 0;
    const std::uint64_t ticket = ++urgentRequests_;
    transport_->Post([this] {
      // An attempt in progress serves the request when it ends.
      if (closingLocal_ || socket_) return;
      backoff_->Cancel();
      StartAttempt();
    });
    const auto deadline = Clock::now() + settings_.connectTimeout + std::chrono::seconds(1);
    lock.WaitUntil(core->cv, deadline, [&]() ZOR_REQUIRES(core->mu) {
      return up || closing || urgentServed_ >= ticket;
    });
    return up && !closing ? 0 : -1;
  }

  std::chrono::milliseconds ConnectTimeout() const override { return settings_.connectTimeout; }

  void Close(bool waitForHandler) override {
    bool mayJoin = false;
    {
      zor::Lock lock(core->mu);
      closing = true;
      up = false;
      const std::thread::id self = std::this_thread::get_id();
      mayJoin = (!inHandler || waitForHandler) && self != io_.id && self != delivery_.id;
      core->cv.notify_all();
    }
    // Directly, not through the loop: delivery must stop even if the loop never ran.
    queue_.Stop();
    transport_->Post([this] {
      closingLocal_ = true;
      backoff_->Cancel();
      connectTimer_->Cancel();
      pingTimer_->Cancel();
      idleTimer_->Cancel();
      // Taken out first, so that its own events during Close are not listened to.
      const std::shared_ptr<WebSocket> socket = std::move(socket_);
      socket_.reset();
      if (socket) socket->Close();
      transport_->Finish();
    });

    zor::Lock lock(core->mu);
    if (mayJoin) {
      lock.WaitFor(core->cv, kJoinDeadline,
                   [&]() ZOR_REQUIRES(core->mu) { return io_.Done() && delivery_.Done(); });
    }
    JoinOrDetach(delivery_);
    JoinOrDetach(io_);
  }

  // --- SocketEvents, on the I/O thread ---------------------------------------------------

  void OnOpened(bool ok, const std::string& why) override {
    if (phase_ != Phase::kOpening) return;
    if (!ok) return FailAttempt(why);
    phase_ = Phase::kHello;
    socket_->SendText(params_.hello);
    // A send that failed at once has ended the attempt already.
    if (phase_ == Phase::kHello && socket_) socket_->StartReading();
  }

  bool OnText(std::string_view text) override {
    if (phase_ == Phase::kLive) {
      lastRx_ = Clock::now();
      try {
        if (!queue_.Push(text)) readingPaused_ = true;
      } catch (const std::bad_alloc&) {
        Log(LogLevel::kError, "frame dropped: out of memory");
      }
      return !readingPaused_;
    }
    if (phase_ != Phase::kHello) return false;
    const ServerFrame frame = ParseServerFrame(text);
    switch (frame.kind) {
      case ServerFrame::Kind::kReady:
        heartbeat_ = std::chrono::milliseconds(frame.heartbeatMs);
        AttemptSucceeded();
        // A full queue, left from the last link, holds this one too.
        return phase_ == Phase::kLive && !readingPaused_;
      case ServerFrame::Kind::kError:
        Log(LogLevel::kError, "server refused the hello: %s", frame.message.c_str());
        FailAttempt("refused by the server");
        return false;
      case ServerFrame::Kind::kIgnored:
      case ServerFrame::Kind::kNotification:
        // Nothing is delivered before "ready".
        return true;
    }
    return true;
  }

  void OnSignOfLife() override { lastRx_ = Clock::now(); }

  void OnBurstEnd() override { queue_.Flush(); }

  void OnFailed(const std::string& why) override {
    if (phase_ == Phase::kOpening || phase_ == Phase::kHello) {
      return FailAttempt(why == "" ? "connection failed" : why);
    }
    if (phase_ == Phase::kLive) Lose(why);
  }

 private:
  enum class Phase { kNone, kOpening, kHello, kLive };

  // One of the session's two threads; the session's members io_ and delivery_, guarded by
  // Core::mu as a whole.
  struct Worker {
    std::thread thread;
    std::thread::id id;
    bool started = false;
    bool finished = false;  // its body has returned
    bool detached = false;  // it was detached and counts as finishing
    bool Done() const { return !started || finished; }
  };

  static std::optional<std::string> TrustFile() {
    std::optional<std::string> file = zor::settings::EnvironmentValue("SSL_CERT_FILE");
    if (file && file->empty()) file.reset();
    return file;
  }

  // Starts the worker `which` running `body`; false when no thread could be had.
  bool StartThread(Worker SessionImpl::*which, void (*body)(SessionImpl&), const char* name)
      ZOR_EXCLUDES(core->mu) {
    std::shared_ptr<SessionImpl> self = shared_from_this();
    zor::Lock lock(core->mu);
    Worker& worker = this->*which;
    try {
      worker.thread = std::thread([self, &worker, body, name]() mutable {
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
    worker.id = worker.thread.get_id();
    worker.started = true;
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

  void RunDelivery() {
    queue_.Run([this](std::string_view text) { DeliverFrame(text); });
  }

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

  void StartAttempt() {
    if (closingLocal_) return;
    {
      zor::Lock lock(core->mu);
      attemptTicket_ = urgentRequests_;
    }
    phase_ = Phase::kOpening;
    socket_ = transport_->NewSocket(*this);
    connectTimer_->Start(settings_.connectTimeout, [this] {
      if (phase_ == Phase::kOpening || phase_ == Phase::kHello) FailAttempt("connect timed out");
    });
    socket_->Open();
  }

  void DropSocket() {
    phase_ = Phase::kNone;
    connectTimer_->Cancel();
    pingTimer_->Cancel();
    idleTimer_->Cancel();
    const std::shared_ptr<WebSocket> socket = std::move(socket_);
    socket_.reset();
    if (socket) socket->Abort();
  }

  void FailAttempt(const std::string& why) {
    Log(LogLevel::kError, "connect failed: %s", why.c_str());
    DropSocket();
    if (!started_) {
      zor::Lock lock(core->mu);
      firstOutcome_ = false;
      core->cv.notify_all();
      return;
    }
    bool again = false;
    {
      zor::Lock lock(core->mu);
      if (attemptTicket_ > urgentServed_) urgentServed_ = attemptTicket_;
      // A Connect that asked for an attempt while this one, begun before, was under way gets
      // one of its own now.
      again = urgentRequests_ > urgentServed_;
      core->cv.notify_all();
    }
    if (again && !closingLocal_) return StartAttempt();
    ScheduleReconnect();
  }

  void AttemptSucceeded() {
    phase_ = Phase::kLive;
    connectTimer_->Cancel();
    policy_.Up(Clock::now());
    lastRx_ = Clock::now();
    if (socket_->CanPing()) SchedulePing();
    ArmIdle();
    const bool first = !started_;
    started_ = true;
    zor::Lock lock(core->mu);
    if (first) {
      firstOutcome_ = true;
    } else {
      if (attemptTicket_ > urgentServed_) urgentServed_ = attemptTicket_;
      up = !closing;
      Log(LogLevel::kInfo, "reconnected");
    }
    core->cv.notify_all();
  }

  void Lose(const std::string& why) {
    if (closingLocal_) return;
    Log(LogLevel::kInfo, "connection lost: %s", why.c_str());
    {
      zor::Lock lock(core->mu);
      up = false;
      core->cv.notify_all();
    }
    DropSocket();
    policy_.Lost(Clock::now());
    ScheduleReconnect();
  }

  void ScheduleReconnect() {
    if (closingLocal_) return;
    const std::chrono::milliseconds delay = policy_.NextDelay();
    Log(LogLevel::kInfo, "reconnecting in %lld ms", static_cast<long long>(delay.count()));
    backoff_->Start(delay, [this] {
      // A socket already there was opened at a Connect's request while this wait was ending.
      if (closingLocal_ || socket_) return;
      StartAttempt();
    });
  }

  void OnQueueRoom() {
    readingPaused_ = false;
    if (socket_ && phase_ == Phase::kLive && !closingLocal_) {
      // The server was not silent while we did not read: its silence counts from now.
      lastRx_ = Clock::now();
      socket_->ResumeReading();
    }
  }

  void SchedulePing() {
    pingTimer_->Start(settings_.pingInterval, [this] {
      if (phase_ != Phase::kLive) return;
      socket_->Ping();
      if (phase_ == Phase::kLive) SchedulePing();
    });
  }

  // How long the server may stay silent: the idle timeout on a stack that pings (pongs answer
  // the pings), a few heartbeat intervals when the server announced a heartbeat (the shorter of
  // the two when both apply), and no bound otherwise: then a lost server shows only through
  // the transport's own errors.
  std::optional<std::chrono::milliseconds> SilenceBound() const {
    std::optional<std::chrono::milliseconds> bound;
    if (socket_ && socket_->CanPing()) bound = settings_.idleTimeout;
    if (heartbeat_.count() > 0) {
      const std::chrono::milliseconds beats = kHeartbeatsMissed * heartbeat_;
      bound = bound ? std::min(*bound, beats) : beats;
    }
    return bound;
  }

  // The idle timer is set for the moment the deadline would pass if nothing more arrived; when
  // it fires early because something did arrive, it is simply set again.
  void ArmIdle() {
    const std::optional<std::chrono::milliseconds> bound = SilenceBound();
    if (!bound) return;
    idleTimer_->StartAt(lastRx_ + *bound, [this, bound] {
      if (phase_ != Phase::kLive) return;
      // Not reading, we cannot see what the server sends: our pause is not its silence.
      if (readingPaused_) lastRx_ = Clock::now();
      if (Clock::now() - lastRx_ >= *bound) {
        return Lose("nothing received within the idle timeout");
      }
      ArmIdle();
    });
  }

  const Settings settings_;
  const ConnectParams params_;
  const std::unique_ptr<Transport> transport_;
  const std::unique_ptr<Timer> connectTimer_;
  const std::unique_ptr<Timer> backoff_;
  const std::unique_ptr<Timer> pingTimer_;
  const std::unique_ptr<Timer> idleTimer_;
  DeliveryQueue queue_;
  Worker io_ ZOR_GUARDED_BY(core->mu);
  Worker delivery_ ZOR_GUARDED_BY(core->mu);

  std::optional<bool> firstOutcome_ ZOR_GUARDED_BY(core->mu);  // how Open's attempt ended
  // Connects that found the session reconnecting asked for an attempt now (see ReconnectNow);
  // the requests up to `urgentServed_` have had theirs.
  std::uint64_t urgentRequests_ ZOR_GUARDED_BY(core->mu) = 0;
  std::uint64_t urgentServed_ ZOR_GUARDED_BY(core->mu) = 0;
  // The Connect requests the attempt under way serves.
  std::uint64_t attemptTicket_ ZOR_GUARDED_BY(core->mu) = 0;

  bool started_ = false;  // the first attempt succeeded: later ones are reconnects
  std::shared_ptr<WebSocket> socket_;
  Phase phase_ = Phase::kNone;
  bool readingPaused_ = false;
  bool closingLocal_ = false;
  ReconnectPolicy policy_;
  std::chrono::milliseconds heartbeat_{0};  // announced by the last "ready"
  Clock::time_point lastRx_;
  ServerFrame frame_;  // delivery thread only: the last frame parsed, kept for its capacity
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
