#include "NotifDelivery.h"

#include <utility>

namespace qem::notif {
namespace {

// The I/O thread hands frames over at least this often during a burst.
constexpr std::size_t kPublishBatch = 64;
// The delivery thread gives back room in the queue after this many frames, not after each.
constexpr std::size_t kCreditBatch = 32;
// What a batch keeps for reuse after a burst of large frames or of many.
constexpr std::size_t kSpareBytes = 256 * 1024;
constexpr std::size_t kSpareFrames = 4096;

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

DeliveryQueue::DeliveryQueue(Limits limits, Resume resume)
    : _Limits{limits.maxCount > 0 ? limits.maxCount : 1, limits.maxBytes > 0 ? limits.maxBytes : 1},
      _Resume(std::move(resume)) {}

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
  bool wake = false;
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
      wake = _Waiting;
    }
    // Closing: nothing more is delivered, and reading goes on so that the close does.
  }
  _Filling.Clear();
  if (wake) _Cv.notify_one();
  return !full;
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

void DeliveryQueue::Run(const Deliver& deliver) {
  Batch taking;
  zor::Lock lock(_Mu);
  for (;;) {
    while (!_Stop && _Inbox.Empty()) {
      _Waiting = true;
      lock.Wait(_Cv);
      _Waiting = false;
    }
    if (_Stop) return;
    // The whole inbox at once; the I/O thread's next hand-over goes into the emptied batch.
    std::swap(taking, _Inbox);
    lock.Unlock();

    const std::size_t total = taking.ends.size();
    std::size_t begin = 0;
    std::size_t doneCount = 0;
    std::size_t doneBytes = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < total && !stopped; ++i) {
      const std::size_t end = taking.ends[i];
      deliver(std::string_view(taking.bytes.data() + begin, end - begin));
      if (_Stopping.load(std::memory_order_acquire)) return;
      ++doneCount;
      doneBytes += end - begin;
      begin = end;
      if (doneCount == kCreditBatch || i + 1 == total) {
        lock.Relock();
        const bool resume = Done(doneCount, doneBytes);
        stopped = _Stop;
        lock.Unlock();
        if (resume) _Resume();
        doneCount = 0;
        doneBytes = 0;
      }
    }
    taking.Clear();
    taking.ReleaseIfLarge();
    lock.Relock();
  }
}

void DeliveryQueue::Stop() {
  {
    zor::Lock lock(_Mu);
    _Stop = true;
    _Stopping.store(true, std::memory_order_release);
  }
  _Cv.notify_all();
}

}  // namespace qem::notif
