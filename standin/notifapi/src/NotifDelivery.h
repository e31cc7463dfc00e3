// The hand-over of frames from a session's I/O thread to its delivery thread, which parses them
// and alone calls the handler. A handler that blocks then holds up only the delivery thread:
// the I/O thread goes on reading, pinging and watching for silence. (Parsing on the delivery
// thread also leaves the I/O thread free to read the next frame meanwhile.)
//
// The queue is bounded by a count of frames and by their bytes, counted from the moment a
// frame is pushed until the delivery thread is done with it. When a push reaches either bound
// the I/O thread stops reading (backpressure: nothing is dropped, the TCP connection and the
// server's side fill up instead); once the delivery thread has brought the queue down to half
// of both bounds it calls the resume function, and reading goes on.
//
// Frames are copied into one growing text per batch rather than one allocation each, and the
// I/O thread hands them over in batches: when it is about to wait for the socket again (Flush)
// or after a few dozen frames, so that a burst costs one lock and one wake-up per batch.
//
// Nothing here knows about sockets or the protocol; the session wires `resume` to its
// io_context and `deliver` to the parser and the handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ZORMutex.h"

namespace qem::notif {

class DeliveryQueue {
 public:
  struct Limits {
    std::size_t maxCount;  // frames; at least 1
    std::size_t maxBytes;  // at least 1
  };
  // Called on the delivery thread, without a lock, when reading may go on after a push that
  // returned false. Not called after Stop.
  using Resume = std::function<void()>;
  // Handles one frame; the text is valid during the call only.
  using Deliver = std::function<void(std::string_view frame)>;

  DeliveryQueue(Limits limits, Resume resume);
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // I/O thread: queues a copy of the frame. False when the queue has reached a bound: the
  // caller reads nothing more until `resume` is called.
  bool Push(std::string_view frame);
  // I/O thread, before it goes back to wait for the socket: hands over what was pushed since
  // the last hand-over.
  void Flush();

  // The delivery thread's body: hands every frame to `deliver`, in order, until Stop.
  void Run(const Deliver& deliver);
  // Any thread. Run returns as soon as the `deliver` call in flight, if any, has returned;
  // whatever is still queued is dropped.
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

  // Hands `_Filling` over; false when the queue has now reached a bound. I/O thread.
  bool Publish();
  // Counts `count` frames of `bytes` bytes off the bounds; true when the caller should call
  // _Resume.
  bool Done(std::size_t count, std::size_t bytes) ZOR_REQUIRES(_Mu);

  const Limits _Limits;
  const Resume _Resume;

  // I/O thread only: pushed, not yet handed over, and the bounds' figures at the last
  // hand-over (the delivery thread only ever lowers them, so they are an upper bound).
  Batch _Filling;
  std::size_t _SeenCount = 0;
  std::size_t _SeenBytes = 0;

  zor::Mutex _Mu;
  std::condition_variable _Cv;
  Batch _Inbox ZOR_GUARDED_BY(_Mu);  // handed over, not yet taken by the delivery thread
  std::size_t _OutstandingCount ZOR_GUARDED_BY(_Mu) = 0;  // handed over and not yet done with
  std::size_t _OutstandingBytes ZOR_GUARDED_BY(_Mu) = 0;
  // A push returned false and _Resume has not been called since.
  bool _ReaderPaused ZOR_GUARDED_BY(_Mu) = false;
  bool _Waiting ZOR_GUARDED_BY(_Mu) = false;  // the delivery thread waits for the inbox
  bool _Stop ZOR_GUARDED_BY(_Mu) = false;
  // _Stop for the delivery thread to see between two calls without taking _Mu.
  std::atomic<bool> _Stopping{false};
};

}  // namespace qem::notif
