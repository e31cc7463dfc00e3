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
    : limits_{limits.maxCount > 0 ? limits.maxCount : 1, limits.maxBytes > 0 ? limits.maxBytes : 1},
      resume_(std::move(resume)) {}

bool DeliveryQueue::Push(std::string_view frame) {
  filling_.Append(frame);
  const std::size_t count = filling_.ends.size();
  const std::size_t bytes = filling_.bytes.size();
  // The figures of the last hand-over can only have gone down since: when even they leave
  // room, the queue has room, and the frame may wait for the next hand-over.
  if (count < kPublishBatch && seenCount_ + count < limits_.maxCount &&
      seenBytes_ + bytes < limits_.maxBytes) {
    return true;
  }
  return Publish();
}

void DeliveryQueue::Flush() {
  if (!filling_.Empty()) Publish();
}

bool DeliveryQueue::Publish() {
  const std::size_t count = filling_.ends.size();
  const std::size_t bytes = filling_.bytes.size();
  bool full = false;
  bool wake = false;
  {
    zor::Lock lock(mu_);
    if (!stop_) {
      if (inbox_.Empty()) {
        std::swap(inbox_, filling_);
      } else {
        inbox_.Append(filling_);
      }
      outstandingCount_ += count;
      outstandingBytes_ += bytes;
      full = outstandingCount_ >= limits_.maxCount || outstandingBytes_ >= limits_.maxBytes;
      if (full) readerPaused_ = true;
      seenCount_ = outstandingCount_;
      seenBytes_ = outstandingBytes_;
      wake = waiting_;
    }
    // Closing: nothing more is delivered, and reading goes on so that the close does.
  }
  filling_.Clear();
  if (wake) cv_.notify_one();
  return !full;
}

bool DeliveryQueue::Done(std::size_t count, std::size_t bytes) {
  outstandingCount_ -= count;
  outstandingBytes_ -= bytes;
  if (!readerPaused_ || stop_) return false;
  // Half of both bounds: a reader that resumed at the first free slot would pause again at
  // the next frame.
  if (outstandingCount_ > limits_.maxCount / 2 || outstandingBytes_ > limits_.maxBytes / 2) {
    return false;
  }
  readerPaused_ = false;
  return true;
}

void DeliveryQueue::Run(const Deliver& deliver) {
  Batch taking;
  zor::Lock lock(mu_);
  for (;;) {
    while (!stop_ && inbox_.Empty()) {
      waiting_ = true;
      lock.Wait(cv_);
      waiting_ = false;
    }
    if (stop_) return;
    // The whole inbox at once; the I/O thread's next hand-over goes into the emptied batch.
    std::swap(taking, inbox_);
    lock.Unlock();

    const std::size_t total = taking.ends.size();
    std::size_t begin = 0;
    std::size_t doneCount = 0;
    std::size_t doneBytes = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < total && !stopped; ++i) {
      const std::size_t end = taking.ends[i];
      deliver(std::string_view(taking.bytes.data() + begin, end - begin));
      if (stopping_.load(std::memory_order_acquire)) return;
      ++doneCount;
      doneBytes += end - begin;
      begin = end;
      if (doneCount == kCreditBatch || i + 1 == total) {
        lock.Relock();
        const bool resume = Done(doneCount, doneBytes);
        stopped = stop_;
        lock.Unlock();
        if (resume) resume_();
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
    zor::Lock lock(mu_);
    stop_ = true;
    stopping_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

}  // namespace qem::notif
