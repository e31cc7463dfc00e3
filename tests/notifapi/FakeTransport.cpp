// One mutex guards all of the fake: the clock, every loop, every socket and the script. Nothing
// of the session is called with it held.
#include "FakeTransport.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "NotifClock.h"
#include "NotifTransport.h"
#include "Wait.h"

namespace notif_fake {
namespace {

using qem::notif::SocketEvents;

// One transport's event loop.
struct Loop {
  std::deque<std::function<void()>> posted;
  // Keyed by timer id. A loop runs whichever due entry has the earliest time, so the key order
  // matters only between equal times.
  std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> timers;
  std::uint64_t nextTimer = 0;
  int waiting = 0;  // threads blocked in RunOne
  bool finished = false;
};

struct FakeSocket;

// Shared by every transport, timer and socket. The one condition variable serves both the loops
// waiting for work and the tests waiting for the loops to rest, which is why changes are announced
// with notify_all.
struct Net {
  std::mutex mu;
  std::condition_variable changed;
  // Far from the epoch, so that a time computed backwards from it stays meaningful.
  Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365));
  Script script;
  // Weak, so that being listed here keeps no loop alive; transports, timers and sockets own them.
  std::vector<std::weak_ptr<Loop>> loops;
  std::weak_ptr<FakeSocket> newest;
  std::vector<Clock::time_point> openings;
  std::size_t pings = 0;
  std::vector<std::string> sent;
};

Net& N() {
  // Never deleted, so a timer or transport torn down during static destruction still finds the
  // mutex.
  static Net* const net = new Net;
  return *net;
}

// The caller holds N().mu; the function runs later, from RunOne, without it.
void PostLocked(Loop& loop, std::function<void()> fn) {
  loop.posted.push_back(std::move(fn));
  N().changed.notify_all();
}

std::optional<Clock::time_point> EarliestTimer(const Loop& loop) {
  std::optional<Clock::time_point> earliest;
  for (const auto& timer : loop.timers) {
    if (!earliest || timer.second.first < *earliest) earliest = timer.second.first;
  }
  return earliest;
}

// Nothing to run and a thread waiting for more (or the loop over).
bool Resting(const Loop& loop) {
  if (loop.finished) return true;
  // A woken thread still counts as waiting until it has the mutex back, so the count alone would
  // call a loop resting just after a post. The queue and the due timers are checked to close that
  // gap.
  if (loop.waiting == 0 || !loop.posted.empty()) return false;
  const std::optional<Clock::time_point> due = EarliestTimer(loop);
  return !due || *due > N().now;
}

template <class Each>
void ForLiveLoops(Each each) {
  auto& loops = N().loops;
  loops.erase(std::remove_if(loops.begin(), loops.end(),
                             [](const std::weak_ptr<Loop>& l) { return l.expired(); }),
              loops.end());
  for (const std::weak_ptr<Loop>& weak : loops) {
    if (const std::shared_ptr<Loop> loop = weak.lock()) each(*loop);
  }
}

// Waits in real time, up to kWait, for every live loop to rest, and returns false if one does not.
// The wait releases the mutex so that the loops can run. From a callback on a loop's only thread
// it could only time out, since that thread is not waiting in RunOne.
bool SettleLocked(std::unique_lock<std::mutex>& lock) {
  const auto deadline = Clock::now() + zor_test::kWait;
  return N().changed.wait_until(lock, deadline, [] {
    bool all = true;
    ForLiveLoops([&](const Loop& loop) { all = all && Resting(loop); });
    return all;
  });
}

struct FakeSocket final : qem::notif::WebSocket, std::enable_shared_from_this<FakeSocket> {
  FakeSocket(std::shared_ptr<Loop> l, SocketEvents& e, bool pings)
      : loop(std::move(l)), events(e), canPing(pings) {}

  void Open() override {
    std::lock_guard<std::mutex> lock(N().mu);
    N().openings.push_back(N().now);
    N().newest = shared_from_this();
    const bool ok = N().script.accept;
    // Copied when the socket opens: a later SetScript changes what the next opening gets, not this
    // one.
    ready = N().script.ready;
    dropAfterReady = N().script.dropAfterReady;
    // The outcome comes from the loop, not from inside Open. The captured pointer keeps the socket
    // alive until then, and a socket closed in the meantime reports nothing.
    PostLocked(*loop, [self = shared_from_this(), ok] {
      if (self->Closed()) return;
      {
        std::lock_guard<std::mutex> relock(N().mu);
        self->opened = ok;
      }
      self->events.OnOpened(ok, ok ? "" : "connection refused");
    });
  }

  void SendText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(N().mu);
    N().sent.push_back(text);
    // With no ready text in the script the hello goes unanswered, and dropAfterReady has no effect
    // either.
    if (text.find(R"("type":"hello")") != std::string::npos && !ready.empty()) {
      incoming.push_back(ready);
      if (dropAfterReady) incoming.push_back(std::string());  // stands for the failure
    }
    PumpLocked();
  }

  void StartReading() override { ResumeReading(); }
  void ResumeReading() override {
    std::lock_guard<std::mutex> lock(N().mu);
    reading = true;
    PumpLocked();
  }

  bool CanPing() const override { return canPing; }
  void Ping() override {
    std::lock_guard<std::mutex> lock(N().mu);
    ++N().pings;
    if (!N().script.answerPings) return;
    // The ping is counted above even when the script leaves it unanswered.
    PostLocked(*loop, [self = shared_from_this()] {
      if (!self->Closed()) self->events.OnSignOfLife();
    });
  }

  void Close() override { Abort(); }
  // Reports nothing to the session. Callbacks already posted still run, but find the socket closed
  // and leave the session alone.
  void Abort() override {
    std::lock_guard<std::mutex> lock(N().mu);
    closed = true;
  }

  // Takes the mutex, which is not recursive, so code that already holds it reads the field
  // directly.
  bool Closed() {
    std::lock_guard<std::mutex> lock(N().mu);
    return closed;
  }

  // Hands what arrived to the session in one turn, as a read that found several messages.
  void PumpLocked() {
    if (!reading || incoming.empty() || pumping || closed) return;
    // At most one Pump is posted at a time. Three texts sent before the loop gets to run are thus
    // three OnText calls followed by a single OnBurstEnd.
    pumping = true;
    PostLocked(*loop, [self = shared_from_this()] { self->Pump(); });
  }
  void Pump() {
    std::deque<std::string> frames;
    {
      std::lock_guard<std::mutex> lock(N().mu);
      pumping = false;
      // Taking the whole queue lets the session be called without the mutex; what arrives
      // meanwhile collects in the emptied queue and gets a Pump of its own.
      frames.swap(incoming);
    }
    bool paused = false;
    while (!frames.empty() && !Closed()) {
      const std::string text = std::move(frames.front());
      frames.pop_front();
      if (text.empty()) {
        Fail("closed by the server");
        return;
      }
      // False means the session took this text but wants no more for now. The text is already off
      // the queue and is not handed over again.
      if (!events.OnText(text)) {
        paused = true;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(N().mu);
      if (paused) reading = false;
      // The unread rest goes ahead of newer arrivals. If a of a, b, c pauses the reading while d
      // arrives, the queue becomes b, c, d and waits for ResumeReading.
      incoming.insert(incoming.begin(), frames.begin(), frames.end());
      PumpLocked();
    }
    if (!Closed()) events.OnBurstEnd();
  }

  void Fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(N().mu);
      if (closed) return;
      // Set before the session is told, so OnFailed comes at most once and never after Close or
      // Abort.
      closed = true;
    }
    events.OnFailed(why);
  }

  const std::shared_ptr<Loop> loop;
  SocketEvents& events;
  const bool canPing;
  // Guarded by N().mu.
  std::string ready;
  bool dropAfterReady = false;
  bool opened = false;
  bool closed = false;
  bool reading = false;
  // True from the posting of a Pump until it takes the queue.
  bool pumping = false;
  std::deque<std::string> incoming;
};

// Holds at most one pending callback, since starting again replaces the earlier one. It shares
// ownership of the loop and so may outlive the transport.
class FakeTimer final : public qem::notif::Timer {
 public:
  explicit FakeTimer(std::shared_ptr<Loop> loop) : _Loop(std::move(loop)) {}
  ~FakeTimer() override { Cancel(); }

  void Start(std::chrono::milliseconds after, std::function<void()> fire) override {
    std::lock_guard<std::mutex> lock(N().mu);
    StartLocked(N().now + after, std::move(fire));
  }
  void StartAt(Clock::time_point at, std::function<void()> fire) override {
    std::lock_guard<std::mutex> lock(N().mu);
    StartLocked(at, std::move(fire));
  }
  void Cancel() override {
    std::function<void()> dropped;  // destroyed without the lock
    // Declared after the callback, so released before it is destroyed: what the callback captured
    // may include a timer, whose destructor takes this mutex.
    std::lock_guard<std::mutex> lock(N().mu);
    CancelLocked(dropped);
  }

 private:
  void StartLocked(Clock::time_point at, std::function<void()> fire) {
    std::function<void()> dropped;
    CancelLocked(dropped);
    // Ids begin at 1, so the initial 0 matches no entry, and an id whose callback has run or been
    // cancelled is not used again.
    _Id = ++_Loop->nextTimer;
    _Loop->timers.emplace(_Id, std::make_pair(at, std::move(fire)));
    N().changed.notify_all();
  }
  void CancelLocked(std::function<void()>& dropped) {
    const auto it = _Loop->timers.find(_Id);
    if (it == _Loop->timers.end()) return;
    dropped = std::move(it->second.second);
    _Loop->timers.erase(it);
    N().changed.notify_all();
  }

  const std::shared_ptr<Loop> _Loop;
  std::uint64_t _Id = 0;
};

class FakeTransport final : public qem::notif::Transport {
 public:
  FakeTransport() : _Loop(std::make_shared<Loop>()) {
    std::lock_guard<std::mutex> lock(N().mu);
    N().loops.push_back(_Loop);
  }
  ~FakeTransport() override {
    // What is still posted holds sockets, which hold the loop: let go of it here.
    std::deque<std::function<void()>> posted;
    // Both containers are declared before the lock and so are destroyed after it is released, when
    // the sockets and timers their callbacks hold can go without a deadlock.
    std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> timers;
    std::lock_guard<std::mutex> lock(N().mu);
    _Loop->finished = true;
    posted.swap(_Loop->posted);
    timers.swap(_Loop->timers);
    N().changed.notify_all();
  }

  bool Prepare(std::string&) override { return true; }
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(N().mu);
    PostLocked(*_Loop, std::move(fn));
  }
  std::unique_ptr<qem::notif::Timer> MakeTimer() override {
    return std::make_unique<FakeTimer>(_Loop);
  }
  // The socket keeps a reference to the events, which must outlive its callbacks. It becomes the
  // target of Send and Drop only once opened.
  std::shared_ptr<qem::notif::WebSocket> NewSocket(SocketEvents& events) override {
    std::lock_guard<std::mutex> lock(N().mu);
    return std::make_shared<FakeSocket>(_Loop, events, N().script.canPing);
  }

  // Runs one piece of work, blocking until there is some: posted functions first, in order, then
  // the due timer with the earliest time. Once the loop is finished it returns false and leaves
  // the rest unrun.
  bool RunOne() override {
    std::unique_lock<std::mutex> lock(N().mu);
    Loop& loop = *_Loop;
    for (;;) {
      if (loop.finished) return false;
      std::function<void()> fn;
      if (!loop.posted.empty()) {
        fn = std::move(loop.posted.front());
        loop.posted.pop_front();
      } else {
        auto due = loop.timers.end();
        for (auto it = loop.timers.begin(); it != loop.timers.end(); ++it) {
          if (it->second.first <= N().now &&
              (due == loop.timers.end() || it->second.first < due->second.first)) {
            due = it;
          }
        }
        if (due != loop.timers.end()) {
          fn = std::move(due->second.second);
          loop.timers.erase(due);
        }
      }
      if (fn) {
        lock.unlock();
        fn();
        // Destroys the captures while the mutex is free, as they may take it too.
        fn = nullptr;
        lock.lock();
        N().changed.notify_all();
        return true;
      }
      ++loop.waiting;
      // Lets a settling test look again now that this thread counts as waiting.
      N().changed.notify_all();
      N().changed.wait(lock);
      --loop.waiting;
    }
  }

  void Finish() override {
    std::lock_guard<std::mutex> lock(N().mu);
    _Loop->finished = true;
    N().changed.notify_all();
  }

 private:
  const std::shared_ptr<Loop> _Loop;
};

}  // namespace

// The clock and the live loops are kept, so times from before and after a reset remain comparable.
void Reset() {
  std::lock_guard<std::mutex> lock(N().mu);
  N().script = Script();
  N().newest.reset();
  N().openings.clear();
  N().pings = 0;
  N().sent.clear();
}

void SetScript(const Script& script) {
  std::lock_guard<std::mutex> lock(N().mu);
  N().script = script;
}

Clock::time_point Now() {
  std::lock_guard<std::mutex> lock(N().mu);
  return N().now;
}

namespace {

std::optional<Clock::time_point> NextTimerLocked() {
  std::optional<Clock::time_point> next;
  ForLiveLoops([&](const Loop& loop) {
    // A finished loop runs no timers; counting one would make Advance find the same due timer
    // forever.
    if (loop.finished) return;
    const std::optional<Clock::time_point> due = EarliestTimer(loop);
    if (due && (!next || *due < *next)) next = due;
  });
  return next;
}

}  // namespace

// Steps from timer to timer, so each callback sees its own due time. Advancing 1000 ms with a
// timer due at 300 that restarts itself for 400 runs it at 300 and 700; the one due at 1100 stays
// pending. On false the clock may have moved only part of the way.
bool Advance(std::chrono::milliseconds by) {
  std::unique_lock<std::mutex> lock(N().mu);
  const Clock::time_point target = N().now + by;
  for (;;) {
    if (!SettleLocked(lock)) return false;
    const std::optional<Clock::time_point> next = NextTimerLocked();
    if (!next || *next > target) break;
    N().now = std::max(N().now, *next);
    N().changed.notify_all();
  }
  N().now = target;
  N().changed.notify_all();
  return SettleLocked(lock);
}

bool AdvanceToNextTimer(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(N().mu);
  if (!SettleLocked(lock)) return false;
  const std::optional<Clock::time_point> next = NextTimerLocked();
  // The limit is inclusive: with 500 ms, a timer 500 ms away runs, while one 501 ms away gives
  // false and leaves the clock alone.
  if (!next || *next > N().now + limit) return false;
  N().now = std::max(N().now, *next);
  N().changed.notify_all();
  return SettleLocked(lock);
}

bool Settle() {
  std::unique_lock<std::mutex> lock(N().mu);
  return SettleLocked(lock);
}

// Only queues the text: true does not mean the session has read it. False while the newest socket
// is still opening, was refused or is closed.
bool Send(const std::string& text) {
  std::lock_guard<std::mutex> lock(N().mu);
  const std::shared_ptr<FakeSocket> socket = N().newest.lock();
  if (!socket || socket->closed || !socket->opened) return false;
  socket->incoming.push_back(text);
  socket->PumpLocked();
  return true;
}

bool Drop() {
  std::lock_guard<std::mutex> lock(N().mu);
  const std::shared_ptr<FakeSocket> socket = N().newest.lock();
  if (!socket || socket->closed || !socket->opened) return false;
  // Posted behind earlier work, so a text sent just before the drop still reaches a reading
  // session first.
  PostLocked(*socket->loop, [socket] { socket->Fail("connection reset"); });
  return true;
}

// Refused attempts count too, each at its time on the fake clock.
std::vector<Clock::time_point> Openings() {
  std::lock_guard<std::mutex> lock(N().mu);
  return N().openings;
}

std::size_t Pings() {
  std::lock_guard<std::mutex> lock(N().mu);
  return N().pings;
}

std::vector<std::string> Sent() {
  std::lock_guard<std::mutex> lock(N().mu);
  return N().sent;
}

}  // namespace notif_fake

// The seams of the session's sources as this program builds them.
namespace qem::notif {

SessionClock::time_point SessionNow() {
  return notif_fake::Now();
}

// Each transport has its own loop, but all share one clock and script.
std::unique_ptr<Transport> MakeTransport(const TransportOptions&) {
  return std::make_unique<notif_fake::FakeTransport>();
}

}  // namespace qem::notif
