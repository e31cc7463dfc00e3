// The delivery of a session's frames to its handler, and the two threads that share the
// session's event loop.
//
// Which thread calls the handler. A handler that returns promptly is called on the thread that
// runs the loop, right after the loop's turn that read the frames: an isolated notification
// wakes one thread, as in a client that reads and handles on one thread. The session's second
// thread sleeps meanwhile on a kernel alarm (NotifWatch.h) that ticks every `handOffAfter`
// while batches of calls keep coming: the loop's thread notes when each call begins (no system
// call), and sets the alarm ticking only for the first batch after a tick that found none, so
// that a steady stream of notifications costs one wake-up of the second thread per tick and an
// idle connection none. Should a handler run longer than `handOffAfter` (found at the first or
// second tick after it began, or at once after Stop), the second thread takes the loop over: it
// reads, pings and watches for silence while the handler blocks, and puts what it reads in the
// queue. The thread in the handler, once the handler has
// returned, delivers what was queued meanwhile and then becomes the one that sleeps. The roles
// change hands only so, and the loop is only ever run by one thread at a time, between two of
// its turns: the loop needs no locks of its own.
//
// A burst is different: when one turn has read many frames, the loop goes to the other thread
// at once (one wake-up for the whole burst), and the two threads read and deliver side by
// side, as a delivery thread would.
//
// Why not a delivery thread that always calls the handler: every isolated notification then
// wakes two threads, which costs about half the latency again; a bounded spin of that thread
// before it sleeps saves the wake-up only for a notification that follows another within the
// spin, and costs processor time for every isolated one.
//
// The queue is bounded by a count of frames and by their bytes, counted from the moment a
// frame is pushed until it has been delivered. When a push reaches either bound the loop stops
// reading (backpressure: nothing is dropped, the TCP connection and the server's side fill up
// instead); once the deliverer has brought the queue down to half of both bounds it calls the
// resume function, and reading goes on.
//
// Frames are copied into one growing text per batch rather than one allocation each, and the
// loop hands them over in batches: when it is about to wait for the socket again (Flush) or
// after a few dozen frames.
//
// Nothing here knows about sockets or the protocol; the session wires `resume` to its loop,
// `runOne` to one turn of the loop and `deliver` to the parser and the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "NotifWatch.h"
#include "ZORMutex.h"

namespace qem::notif {

class DeliveryQueue {
 public:
  struct Limits {
    std::size_t maxCount;  // frames; at least 1
    std::size_t maxBytes;  // at least 1
  };
  // Called by the deliverer, without a lock, when reading may go on after a push that returned
  // false. Not called after Stop.
  using Resume = std::function<void()>;
  // Handles one frame; the text is valid during the call only.
  using Deliver = std::function<void(std::string_view frame)>;
  // Runs one turn of the loop, waiting for one if need be: false once the loop has ended.
  using RunOne = std::function<bool()>;

  // How long a handler may run on the loop's thread before the other thread takes the loop.
  static constexpr std::chrono::milliseconds kHandOffAfter{10};
  // A turn that read this many frames or more (a burst) hands the loop to the other thread at
  // once, at the cost of one wake-up, so that reading goes on beside the delivery.
  static constexpr std::size_t kHandOffBurst = 128;

  DeliveryQueue(Limits limits, Resume resume,
                std::chrono::nanoseconds handOffAfter = kHandOffAfter);
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // False when the system gave no alarm: the threads must not be started then.
  bool Ok() const { return _Watch.Ok(); }

  // The loop's thread (inside `runOne`): queues a copy of the frame. False when the queue has
  // reached a bound: the caller reads nothing more until `resume` is called.
  bool Push(std::string_view frame);
  // The loop's thread, before it goes back to wait for the socket: hands over what was pushed
  // since the last hand-over.
  void Flush();

  // The body of each of the session's two threads, `which` 0 or 1. Until HandOver the loop is
  // run by the thread that opens the connection, outside of this, and nothing is delivered;
  // thread 0 runs it from then on. Returns once `runOne` has returned false on either thread
  // (the one that ran it returns then, the other as soon as it is not in a `deliver` call).
  // After Stop nothing more is delivered; the loop goes on until it ends.
  void RunThread(int which, const RunOne& runOne, const Deliver& deliver);
  // The opening thread is done with the loop: thread 0 takes it on, and delivers what was read
  // with "ready". `ended`: the loop has ended already, and the threads are to return.
  void HandOver(bool ended);
  // Any thread. No `deliver` call begins after it; whatever is still queued is dropped.
  void Stop();

 private:
  // Frames laid end to end in one text.
  struct Batch {
    std::string bytes;
    std::vector<std::size_t> ends;  // where each frame ends in `bytes`

    bool Empty() const { return ends.empty(); }
    void Clear() {
      bytes.clear();
      ends.clear();
    }
    void Append(std::string_view frame) {
      bytes.append(frame.data(), frame.size());
      ends.push_back(bytes.size());
    }
    void Append(const Batch& other);
    void ReleaseIfLarge();
  };

  // Hands `_Filling` over; false when the queue has now reached a bound. Loop's thread.
  bool Publish();
  // Counts `count` frames of `bytes` bytes off the bounds; true when the caller should call
  // _Resume.
  bool Done(std::size_t count, std::size_t bytes) ZOR_REQUIRES(_Mu);
  // The alarm ticks from now on, if it did not.
  void KeepTicking() ZOR_REQUIRES(_Mu);
  // Sets the alarm off once, at once, for the thread that does not run the loop.
  void WakeTheOther() ZOR_REQUIRES(_Mu);
  // Delivers the inbox until it is empty, as thread `which`; lets _Mu go around the `deliver`
  // calls.
  void DeliverAll(int which, const Deliver& deliver) ZOR_REQUIRES(_Mu);

  const Limits _Limits;
  const Resume _Resume;
  const std::chrono::nanoseconds _HandOffAfter;
  Watch _Watch;

  // Loop's thread only: pushed, not yet handed over, and the bounds' figures at the last
  // hand-over (the deliverer only ever lowers them, so they are an upper bound).
  Batch _Filling;
  std::size_t _SeenCount = 0;
  std::size_t _SeenBytes = 0;
  // The deliverer's, kept for its capacity.
  Batch _Taking;

  zor::Mutex _Mu;
  Batch _Inbox ZOR_GUARDED_BY(_Mu);  // handed over, not yet taken by the deliverer
  std::size_t _OutstandingCount ZOR_GUARDED_BY(_Mu) = 0;  // handed over and not yet done with
  std::size_t _OutstandingBytes ZOR_GUARDED_BY(_Mu) = 0;
  // A push returned false and _Resume has not been called since.
  bool _ReaderPaused ZOR_GUARDED_BY(_Mu) = false;
  // The thread that runs the loop; -1 until HandOver.
  int _Owner ZOR_GUARDED_BY(_Mu) = -1;
  std::condition_variable _HandedOver;           // signals the end of _Owner == -1
  bool _Delivering ZOR_GUARDED_BY(_Mu) = false;  // a thread is in DeliverAll
  // The loop's own thread is in DeliverAll: the loop is not being run meanwhile.
  bool _InlineDelivery ZOR_GUARDED_BY(_Mu) = false;
  bool _LoopEnded ZOR_GUARDED_BY(_Mu) = false;
  bool _Stop ZOR_GUARDED_BY(_Mu) = false;
  // _Stop for the deliverer to see between two calls without taking _Mu.
  std::atomic<bool> _Stopping{false};
  // The alarm ticks (every setting of it is made under _Mu); the batches of calls begun on the
  // loop's thread, and their count at the last tick (or when the ticking began).
  bool _Ticking ZOR_GUARDED_BY(_Mu) = false;
  std::uint64_t _InlineBatches ZOR_GUARDED_BY(_Mu) = 0;
  std::uint64_t _BatchesAtTick ZOR_GUARDED_BY(_Mu) = 0;
  // When the `deliver` call in flight on the loop's thread began, in the clock's ticks.
  std::atomic<std::int64_t> _CallSince{0};
};

}  // namespace qem::notif
