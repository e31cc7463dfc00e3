// The delivery on its own, its two threads sharing a small loop of the test's: order, calls on
// the loop's thread while they return promptly, the loop handed to the other thread while one
// blocks (and at once on Stop), the two bounds and the resume at half of them, and a stop that
// drops what is still queued.
#include "NotifDelivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qem::notif::DeliveryQueue;

// The queue's two threads on a loop of posted functions; the handler records each frame and the
// thread it ran on, and can be held back.
class Harness {
 public:
  explicit Harness(DeliveryQueue::Limits limits, std::chrono::nanoseconds handOffAfter = 1ms,
                   bool handOver = true)
      : queue(
            limits,
            [this] {
              std::lock_guard<std::mutex> lock(mu);
              ++resumes;
              handledAtResume.push_back(frames.size());
              cv.notify_all();
            },
            handOffAfter) {
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([this, i] {
        queue.RunThread(
            i, [this] { return RunOne(); }, [this](std::string_view frame) { Handle(frame); });
      });
    }
    // The test's thread plays the one that opens the connection, and has nothing to do.
    if (handOver) queue.HandOver(false);
  }
  ~Harness() {
    Release();
    queue.Stop();
    EndLoop();
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  // `fn` runs as one turn of the loop, on whichever thread runs it.
  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(loopMu);
    posted.push_back(std::move(fn));
    loopCv.notify_all();
  }
  // Pushes the frames and hands them over, in one turn.
  void PostFrames(std::vector<std::string> frames) {
    Post([this, frames] {
      for (const std::string& f : frames) EXPECT_TRUE(queue.Push(f));
      queue.Flush();
    });
  }
  void EndLoop() {
    std::lock_guard<std::mutex> lock(loopMu);
    ended = true;
    loopCv.notify_all();
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu);
    held = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    held = false;
    cv.notify_all();
  }
  template <class Predicate>
  bool Wait(Predicate done) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return done(); });
  }

  DeliveryQueue queue;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // guarded by mu, like everything below
  int entered = 0;
  int resumes = 0;
  std::vector<std::size_t> handledAtResume;  // frames handled when each resume came
  std::vector<std::string> frames;
  std::vector<std::thread::id> handlerThreads;  // one for each call
  std::vector<std::thread::id> turnThreads;     // one for each turn of the loop, once done
  bool overlapped = false;                      // two threads ran the loop at once
  std::thread threads[2];

 private:
  bool RunOne() {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(loopMu);
      loopCv.wait(lock, [&] { return !posted.empty() || ended; });
      if (posted.empty()) return false;
      fn = std::move(posted.front());
      posted.pop_front();
    }
    if (inTurn.fetch_add(1) != 0) overlapped = true;
    fn();
    inTurn.fetch_sub(1);
    std::lock_guard<std::mutex> lock(mu);
    turnThreads.push_back(std::this_thread::get_id());
    cv.notify_all();
    return true;
  }

  void Handle(std::string_view frame) {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    handlerThreads.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    frames.emplace_back(frame);
    cv.notify_all();
  }

  std::mutex loopMu;
  std::condition_variable loopCv;
  std::deque<std::function<void()>> posted;  // guarded by loopMu
  bool ended = false;                        // guarded by loopMu
  std::atomic<int> inTurn{0};
};

// A handler that returns promptly is called on the thread that ran the turn that read its frame
// (no hand-over to another thread), in order, however the frames were handed over.
TEST(NotifDeliveryTest, DeliversEveryFrameInOrderOnTheLoopsThread) {
  Harness h({100000, 1U << 30}, std::chrono::hours(1));
  std::vector<std::string> sent;
  for (std::size_t turn = 0; turn < 300; ++turn) {
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < turn % DeliveryQueue::kHandOffBurst; ++i)
      frames.push_back("frame " + std::to_string(sent.size() + frames.size()));
    sent.insert(sent.end(), frames.begin(), frames.end());
    h.PostFrames(std::move(frames));
  }
  ASSERT_TRUE(h.Wait([&] { return h.frames.size() == sent.size(); }));
  std::lock_guard<std::mutex> lock(h.mu);
  EXPECT_EQ(h.frames, sent);
  EXPECT_EQ(h.resumes, 0);
  const std::thread::id first = h.threads[0].get_id();
  for (const std::thread::id& id : h.turnThreads) EXPECT_EQ(id, first);
  for (const std::thread::id& id : h.handlerThreads) EXPECT_EQ(id, first);
}

// What the opening thread read before it handed the loop over (notifications that came with
// "ready") waits for the hand-over and is then delivered by the first thread, at once.
TEST(NotifDeliveryTest, WhatCameBeforeTheHandOverIsDeliveredAfterIt) {
  Harness h({100000, 1U << 30}, std::chrono::hours(1), /*handOver=*/false);
  EXPECT_TRUE(h.queue.Push("with ready"));
  h.queue.Flush();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.entered, 0);  // nobody delivers before the hand-over
  }
  h.queue.HandOver(false);
  ASSERT_TRUE(h.Wait([&] { return h.frames.size() == 1; }));
  std::lock_guard<std::mutex> lock(h.mu);
  EXPECT_EQ(h.handlerThreads[0], h.threads[0].get_id());
  EXPECT_TRUE(h.turnThreads.empty());  // not after a turn of the loop
}

// While a handler call blocks, the other thread runs the loop, and what it reads meanwhile is
// delivered after the blocked call, in order; then the calls are made on the new loop thread.
TEST(NotifDeliveryTest, AHandlerThatBlocksHandsTheLoopToTheOtherThread) {
  Harness h({100000, 1U << 30});
  h.Hold();
  h.PostFrames({"a"});
  ASSERT_TRUE(h.Wait([&] { return h.entered == 1; }));
  std::atomic<bool> ran{false};
  h.Post([&] { ran = true; });
  h.PostFrames({"b", "c"});
  // The loop goes on while the handler is held: the turns run, on the other thread.
  ASSERT_TRUE(h.Wait([&] { return h.turnThreads.size() == 3; }));
  EXPECT_TRUE(ran);
  {
    std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.entered, 1);
    EXPECT_EQ(h.turnThreads.back(), h.threads[1].get_id());
  }
  h.Release();
  ASSERT_TRUE(h.Wait([&] { return h.frames.size() == 3; }));
  {
    std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.frames, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(h.handlerThreads[1], h.threads[0].get_id());  // queued while "a" was held
  }
  // Once the first thread is done with what was queued, frames are delivered on the loop's
  // thread again (one that comes before it is done is still queued for it).
  bool onLoopThread = false;
  for (int i = 0; i < 1000 && !onLoopThread; ++i) {
    h.PostFrames({"d" + std::to_string(i)});
    ASSERT_TRUE(h.Wait([&] { return h.frames.size() == static_cast<std::size_t>(4 + i); }));
    std::lock_guard<std::mutex> lock(h.mu);
    onLoopThread = h.handlerThreads.back() == h.threads[1].get_id();
  }
  EXPECT_TRUE(onLoopThread);
  EXPECT_FALSE(h.overlapped);
}

// A turn that read a burst hands the loop over at once: the loop goes on while the burst's
// first call is held, long before a call would count as running long.
TEST(NotifDeliveryTest, ABurstIsDeliveredBesideTheLoop) {
  Harness h({100000, 1U << 30}, std::chrono::hours(1));
  h.Hold();
  std::vector<std::string> burst;
  for (std::size_t i = 0; i < DeliveryQueue::kHandOffBurst; ++i) burst.push_back(std::to_string(i));
  h.PostFrames(burst);
  ASSERT_TRUE(h.Wait([&] { return h.entered == 1; }));
  h.PostFrames({"after"});
  ASSERT_TRUE(h.Wait([&] { return h.turnThreads.size() == 2; }));
  {
    std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.entered, 1);
    EXPECT_EQ(h.turnThreads.back(), h.threads[1].get_id());
  }
  h.Release();
  burst.push_back("after");
  ASSERT_TRUE(h.Wait([&] { return h.frames.size() == burst.size(); }));
  std::lock_guard<std::mutex> lock(h.mu);
  EXPECT_EQ(h.frames, burst);
  EXPECT_FALSE(h.overlapped);
}

// Each bound on its own pauses the reader at the push that reaches it, and the reader is
// resumed once, when the handler has brought the queue down to half of both: not at the first
// free slot, where the next frame would pause it again, and not only once the queue is empty,
// which would leave the handler waiting for the network after every full queue. Room is given
// back in batches of frames, so a queue of a few frames is empty by the first one; the larger
// ones show where the resume comes.
TEST(NotifDeliveryTest, PausesAtEitherBoundAndResumesAtHalf) {
  struct Case {
    const char* what;
    DeliveryQueue::Limits limits;
    std::size_t frameBytes;
    int pushesUntilFull;
    bool resumesBeforeEmpty;
  };
  const Case cases[] = {
      {"count", {4, 1U << 30}, 10, 4, false},
      {"bytes", {1000, 100}, 30, 4, false},  // 120 bytes reach 100
      {"one frame over the byte bound", {1000, 100}, 500, 1, false},
      {"count, many frames", {256, 1U << 30}, 1, 256, true},
      {"bytes, many frames", {100000, 2560}, 10, 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(c.limits);
    h.Hold();
    std::atomic<int> pushed{0};
    std::atomic<bool> room{true};
    h.Post([&] {
      bool r = true;
      int n = 0;
      while (r && n < 1000) {
        r = h.queue.Push(std::string(c.frameBytes, static_cast<char>('a' + n)));
        ++n;
      }
      h.queue.Flush();
      pushed = n;
      room = r;
    });
    ASSERT_TRUE(h.Wait([&] { return h.entered == 1; }));
    EXPECT_EQ(pushed, c.pushesUntilFull);
    EXPECT_FALSE(room);
    EXPECT_EQ(h.resumes, 0);
    h.Release();
    ASSERT_TRUE(h.Wait([&] { return h.resumes == 1; }));
    ASSERT_TRUE(h.Wait([&] { return h.frames.size() == static_cast<std::size_t>(pushed); }));
    std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.resumes, 1);
    ASSERT_EQ(h.handledAtResume.size(), 1U);
    const std::size_t left = static_cast<std::size_t>(pushed) - h.handledAtResume[0];
    EXPECT_LE(left, c.limits.maxCount / 2);
    EXPECT_LE(left * c.frameBytes, c.limits.maxBytes / 2);
    if (c.resumesBeforeEmpty) {
      EXPECT_GT(left, 0U) << "resumed only once the queue was empty";
    }
  }
}

// Stop drops what was not handed to the handler yet, and the loop held up by the call in flight
// goes on at once, long before the hand-over would have come.
TEST(NotifDeliveryTest, StopDropsWhatIsQueuedAndFreesTheLoop) {
  Harness h({100, 1U << 30}, std::chrono::hours(1));
  h.Hold();
  std::vector<std::string> frames;
  for (int i = 0; i < 10; ++i) frames.push_back("f" + std::to_string(i));
  h.PostFrames(frames);
  ASSERT_TRUE(h.Wait([&] { return h.entered == 1; }));  // held in the first call
  h.queue.Stop();
  std::atomic<bool> ran{false};
  h.Post([&] {
    ran = true;
    // Pushes after the stop keep the reader going and deliver nothing.
    EXPECT_TRUE(h.queue.Push("late"));
    h.queue.Flush();
  });
  ASSERT_TRUE(h.Wait([&] { return h.turnThreads.size() == 2; }));
  EXPECT_TRUE(ran);
  h.Release();
  h.EndLoop();
  for (std::thread& t : h.threads) t.join();
  EXPECT_EQ(h.frames, std::vector<std::string>{"f0"});
  EXPECT_EQ(h.resumes, 0);
}

}  // namespace
