// The delivery queue on its own: order, the two bounds and the resume at half of them, and a
// stop that drops what is still queued.
#include "NotifDelivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qem::notif::DeliveryQueue;

// Runs the queue's delivery thread; its handler records each frame and can be held back.
class Harness {
 public:
  explicit Harness(DeliveryQueue::Limits limits)
      : queue(limits, [this] {
          std::lock_guard<std::mutex> lock(mu);
          ++resumes;
          cv.notify_all();
        }) {
    thread = std::thread([this] {
      queue.Run([this](std::string_view frame) {
        std::unique_lock<std::mutex> lock(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        frames.emplace_back(frame);
        cv.notify_all();
      });
    });
  }
  ~Harness() {
    Release();
    queue.Stop();
    if (thread.joinable()) thread.join();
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
  std::vector<std::string> frames;
  std::thread thread;
};

TEST(NotifDeliveryTest, DeliversEveryFrameInOrder) {
  Harness h({100000, 1U << 30});
  std::vector<std::string> sent;
  for (int i = 0; i < 5000; ++i) {
    sent.push_back("frame " + std::to_string(i));
    ASSERT_TRUE(h.queue.Push(sent.back()));
    if (i % 7 == 0) h.queue.Flush();  // hand-overs of every size
  }
  h.queue.Flush();
  ASSERT_TRUE(h.Wait([&] { return h.frames.size() == sent.size(); }));
  EXPECT_EQ(h.frames, sent);
  EXPECT_EQ(h.resumes, 0);
}

// Each bound on its own pauses the reader at the push that reaches it, and the reader is
// resumed once, when the handler has brought the queue down to half of both.
TEST(NotifDeliveryTest, PausesAtEitherBoundAndResumesAtHalf) {
  struct Case {
    const char* what;
    DeliveryQueue::Limits limits;
    std::size_t frameBytes;
    int pushesUntilFull;
  };
  const Case cases[] = {
      {"count", {4, 1U << 30}, 10, 4},
      {"bytes", {1000, 100}, 30, 4},  // 120 bytes reach 100
      {"one frame over the byte bound", {1000, 100}, 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(c.limits);
    h.Hold();
    int pushed = 0;
    bool room = true;
    while (room && pushed < 100) {
      room = h.queue.Push(std::string(c.frameBytes, static_cast<char>('a' + pushed)));
      ++pushed;
    }
    EXPECT_EQ(pushed, c.pushesUntilFull);
    EXPECT_FALSE(room);
    EXPECT_EQ(h.resumes, 0);
    h.Release();
    ASSERT_TRUE(h.Wait([&] { return h.resumes == 1; }));
    ASSERT_TRUE(h.Wait([&] { return h.frames.size() == static_cast<std::size_t>(pushed); }));
    std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.resumes, 1);
  }
}

// Stop drops what was not handed to the handler yet and returns once the call in flight has.
TEST(NotifDeliveryTest, StopDropsWhatIsQueued) {
  Harness h({100, 1U << 30});
  h.Hold();
  for (int i = 0; i < 10; ++i) h.queue.Push("f" + std::to_string(i));
  h.queue.Flush();
  ASSERT_TRUE(h.Wait([&] { return h.entered == 1; }));  // held in the first call
  h.queue.Stop();
  h.Release();
  h.thread.join();
  EXPECT_EQ(h.frames, std::vector<std::string>{"f0"});
  EXPECT_EQ(h.resumes, 0);
  // Pushes after the stop keep the reader going and deliver nothing.
  EXPECT_TRUE(h.queue.Push("late"));
  h.queue.Flush();
}

}  // namespace
