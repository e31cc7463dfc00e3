#include "NotifDelivery.h"

#include <utility>

namespace qem::notif {
namespace {

// The loop hands frames over at least this often during a burst.
constexpr std::size_t kPublishBatch = 64;
// The deliverer gives back room in the queue after this many frames, not after each.
constexpr std::size_t kCreditBatch = 32;
// What a batch keeps for reuse after a burst of large frames or of many.
constexpr std::size_t kSpareBytes = 256 * 1024;
constexpr std::size_t kSpareFrames = 4096;

std::int64_t Ticks(Watch::Clock::time_point t) {
  return t.time_since_epoch().count();
}

}  // namespace

void DeliveryQueue::Batch::Append(const Batch& other) {
  const std::size_t offset = bytes.size();
  bytes.append(other.bytes);
  for (const std::size_t end : other.ends) ends.push_back(offset + end);
}

void DeliveryQueue::Batch::ReleaseIfLarge() {
  if (bytes.capacity() > kSpareBytes) std::string().swap(bytes);
  if (ends.capacity() > kSpareFrames) std::vector<std::size_t>().swap(ends);
}

DeliveryQueue::DeliveryQueue(Limits limits, Resume resume, std::chrono::nanoseconds handOffAfter)
    : _Limits{limits.maxCount > 0 ? limits.maxCount : 1, limits.maxBytes > 0 ? limits.maxBytes : 1},
      _Resume(std::move(resume)),
      _HandOffAfter(handOffAfter) {}

bool DeliveryQueue::Push(std::string_view frame) {
  _Filling.Append(frame);
  const std::size_t count = _Filling.ends.size();
  const std::size_t bytes = _Filling.bytes.size();
  // The figures of the last hand-over can only have gone down since: when even they leave
  // room, the queue has room, and the frame may wait for the next hand-over.
  if (count < kPublishBatch && _SeenCount + count < _Limits.maxCount &&
      _SeenBytes + bytes < _Limits.maxBytes) {
    return true;
  }
  return Publish();
}

void DeliveryQueue::Flush() {
  if (!_Filling.Empty()) Publish();
}

bool DeliveryQueue::Publish() {
  const std::size_t count = _Filling.ends.size();
  const std::size_t bytes = _Filling.bytes.size();
  bool full = false;
  {
    zor::Lock lock(_Mu);
    if (!_Stop) {
      if (_Inbox.Empty()) {
        std::swap(_Inbox, _Filling);
      } else {
        _Inbox.Append(_Filling);
      }
      _OutstandingCount += count;
      _OutstandingBytes += bytes;
      full = _OutstandingCount >= _Limits.maxCount || _OutstandingBytes >= _Limits.maxBytes;
      if (full) _ReaderPaused = true;
      _SeenCount = _OutstandingCount;
      _SeenBytes = _OutstandingBytes;
    }
    // Closing: nothing more is delivered, and reading goes on so that the close does.
  }
  // No wake-up: the loop's thread delivers after this turn, or the other thread is delivering
  // already and looks at the inbox again before it stops.
  _Filling.Clear();
  return !full;
}

void DeliveryQueue::KeepTicking() {
  if (_Ticking) return;
  _Ticking = true;
  _BatchesAtTick = _InlineBatches;
  _Watch.SetEvery(_HandOffAfter);
}

void DeliveryQueue::WakeTheOther() {
  _Ticking = false;
  _Watch.SetOff();
}

bool DeliveryQueue::Done(std::size_t count, std::size_t bytes) {
  _OutstandingCount -= count;
  _OutstandingBytes -= bytes;
  if (!_ReaderPaused || _Stop) return false;
  // Half of both bounds: a reader that resumed at the first free slot would pause again at
  // the next frame.
  if (_OutstandingCount > _Limits.maxCount / 2 || _OutstandingBytes > _Limits.maxBytes / 2) {
    return false;
  }
  _ReaderPaused = false;
  return true;
}

void DeliveryQueue::DeliverAll(int which, const Deliver& deliver) {
  _Delivering = true;
  while (!_Stop && !_Inbox.Empty()) {
    // The whole inbox at once; the loop's next hand-over goes into the emptied batch.
    std::swap(_Taking, _Inbox);
    bool watched = _Owner == which;
    const bool handOff = watched && _Taking.ends.size() >= kHandOffBurst;
    if (handOff) {
      // A burst: the other thread reads on while this one delivers.
      _Owner = 1 - which;
      watched = false;
    }
    _InlineDelivery = watched;
    if (watched) {
      _CallSince.store(Ticks(Watch::Clock::now()), std::memory_order_relaxed);
      ++_InlineBatches;
      KeepTicking();
    }
    // Under the lock, as every change of the alarm's setting: _Ticking says what it is.
    if (handOff) WakeTheOther();
    _Mu.unlock();

    const std::size_t total = _Taking.ends.size();
    std::size_t begin = 0;
    std::size_t doneCount = 0;
    std::size_t doneBytes = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < total && !stopped; ++i) {
      const std::size_t end = _Taking.ends[i];
      if (watched && i > 0) {
        _CallSince.store(Ticks(Watch::Clock::now()), std::memory_order_relaxed);
      }
      deliver(std::string_view(_Taking.bytes.data() + begin, end - begin));
      if (_Stopping.load(std::memory_order_acquire)) break;
      ++doneCount;
      doneBytes += end - begin;
      begin = end;
      if (doneCount == kCreditBatch || i + 1 == total) {
        _Mu.lock();
        const bool resume = Done(doneCount, doneBytes);
        stopped = _Stop;
        _Mu.unlock();
        if (resume) _Resume();
        doneCount = 0;
        doneBytes = 0;
      }
    }
    _Taking.Clear();
    _Taking.ReleaseIfLarge();
    _Mu.lock();
    // The alarm goes on ticking: the other thread stops it at a tick that finds no batch begun
    // since the last one.
    _InlineDelivery = false;
  }
  _Delivering = false;
}

void DeliveryQueue::RunThread(int which, const RunOne& runOne, const Deliver& deliver) {
  zor::Lock lock(_Mu);
  for (;;) {
    if (_LoopEnded) return;
    if (_Owner < 0) {
      lock.Wait(_HandedOver);
      continue;
    }
    if (_Owner == which) {
      // Read before this thread had the loop: with "ready", in the opening thread's turns.
      if (!_Delivering && !_Inbox.Empty()) {
        DeliverAll(which, deliver);
        continue;
      }
      lock.Unlock();
      const bool more = runOne();
      lock.Relock();
      if (!more) {
        _LoopEnded = true;
        WakeTheOther();
        return;
      }
      // What this turn read is delivered here unless the other thread is still delivering
      // what it read while a handler held this one up; that thread takes it on.
      if (!_Delivering) DeliverAll(which, deliver);
      continue;
    }
    // Not the loop's thread: it never takes frames here, even when some were handed over in
    // the middle of a turn. The loop's thread delivers them after the turn, or the thread that
    // is delivering (this one or the other) takes them before it stops.
    if (_InlineDelivery) {
      const auto since = Watch::Clock::time_point(
          Watch::Clock::duration(_CallSince.load(std::memory_order_relaxed)));
      if (_Stop || Watch::Clock::now() >= since + _HandOffAfter) {
        // The handler on the loop's thread runs long, or the session is closing under it: this
        // thread runs the loop from now on. The other one finds out when its call returns.
        _Owner = which;
        _InlineDelivery = false;
        continue;
      }
      // Ticking stopped by a wake-up of the other kind while a call is in flight.
      KeepTicking();
    } else if (_Ticking && _InlineBatches == _BatchesAtTick) {
      // No batch since the last tick: an idle connection has no timer of its own. The next
      // batch sets the alarm ticking again.
      _Ticking = false;
      _Watch.Cancel();
    }
    _BatchesAtTick = _InlineBatches;
    lock.Unlock();
    _Watch.Wait();
    lock.Relock();
  }
}

void DeliveryQueue::HandOver(bool ended) {
  {
    zor::Lock lock(_Mu);
    _Owner = 0;
    if (ended) _LoopEnded = true;
  }
  _HandedOver.notify_all();
}

void DeliveryQueue::Stop() {
  {
    zor::Lock lock(_Mu);
    _Stop = true;
    _Stopping.store(true, std::memory_order_release);
    // The thread that does not run the loop looks: the loop may be held up by a handler.
    WakeTheOther();
  }
}

}  // namespace qem::notif
