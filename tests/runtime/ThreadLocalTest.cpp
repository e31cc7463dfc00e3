// thread_local objects with a constructor and a destructor: each thread makes its own on first
// use and destroys it when it ends, the newest first. The dispatch library keeps a thread's
// notification texts this way, so a runtime that never ran these destructors would leak them
// on every thread that ever delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex gEventsLock;
std::vector<std::string> gEvents;

void Record(const std::string& event) {
  std::lock_guard<std::mutex> lock(gEventsLock);
  gEvents.push_back(event);
}

std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> lock(gEventsLock);
  std::vector<std::string> events;
  events.swap(gEvents);
  return events;
}

struct Tracked {
  explicit Tracked(std::string n) : name(std::move(n)) { Record("make " + name); }
  ~Tracked() { Record("destroy " + name); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  std::string name;
};

thread_local Tracked tAtNamespace("namespace");

Tracked& FunctionLocal() {
  thread_local Tracked object("function");
  return object;
}

// mingw-w64's gcc keeps thread_local objects in emulated thread-local storage, which can free a
// thread's block before the destructors of its function-local thread_local objects have run:
// those then read freed memory (seen here as a destroyed object's garbled name). Our libraries
// have no thread_local object with a destructor for that reason; the dispatch library hands
// its per-thread texts to the system's per-thread slot instead.
#if defined(__MINGW32__)
#define ZOR_SKIP_WITH_EMULATED_TLS() \
  GTEST_SKIP() << "mingw-w64 frees emulated thread-local storage before thread_local destructors"
#else
#define ZOR_SKIP_WITH_EMULATED_TLS() static_cast<void>(0)
#endif

}  // namespace

TEST(ThreadLocalObjects, AreMadeOnFirstUseAndDestroyedNewestFirstWhenTheThreadEnds) {
  ZOR_SKIP_WITH_EMULATED_TLS();
  TakeEvents();
  std::thread([] {
    FunctionLocal().name += "";
    tAtNamespace.name += "";
    Record("thread ends");
  }).join();
  const std::vector<std::string> events = TakeEvents();
  // The namespace-scope object may be made at the thread's start or at its first use, but
  // before anything the thread does with it; the function-local one at its first use.
  const std::vector<std::string> madeFirst = {"make namespace", "make function", "thread ends",
                                              "destroy function", "destroy namespace"};
  const std::vector<std::string> madeOnUse = {"make function", "make namespace", "thread ends",
                                              "destroy namespace", "destroy function"};
  EXPECT_TRUE(events == madeFirst || events == madeOnUse) << ::testing::PrintToString(events);
}

TEST(ThreadLocalObjects, EachThreadHasItsOwn) {
  ZOR_SKIP_WITH_EMULATED_TLS();
  TakeEvents();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] { FunctionLocal().name = "thread " + std::to_string(i); });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> events = TakeEvents();
  int made = 0;
  std::vector<std::string> destroyed;
  for (const std::string& event : events) {
    if (event.rfind("make function", 0) == 0) ++made;
    if (event.rfind("destroy thread ", 0) == 0) destroyed.push_back(event);
  }
  EXPECT_EQ(made, 4);
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (std::vector<std::string>{"destroy thread 0", "destroy thread 1",
                                                 "destroy thread 2", "destroy thread 3"}));
}
