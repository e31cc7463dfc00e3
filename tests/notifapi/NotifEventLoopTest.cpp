// The event loop of the transports whose stack completes on threads of its own (WinHTTP): posts
// run in order on the loop's thread, timers fire in the order of their deadlines unless
// cancelled or started again, and Run returns only once Finish has been called and no work is
// counted any more.
#include "NotifEventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qem::notif::EventLoop;

TEST(NotifEventLoopTest, PostsAndTimersRunInOrderOnTheLoopThread) {
  EventLoop loop;
  std::string order;
  std::thread::id ranOn;
  auto late = loop.MakeTimer();
  auto early = loop.MakeTimer();
  auto cancelled = loop.MakeTimer();
  auto restarted = loop.MakeTimer();
  loop.Post([&] {
    ranOn = std::this_thread::get_id();
    late->Start(60ms, [&] {
      order += "L";
      loop.Finish();
    });
    early->Start(20ms, [&] { order += "E"; });
    cancelled->Start(10ms, [&] { order += "C"; });
    restarted->Start(5ms, [&] { order += "first"; });
    restarted->Start(40ms, [&] { order += "R"; });
    cancelled->Cancel();
    order += "1";
  });
  loop.Post([&] { order += "2"; });
  std::thread runner([&] { loop.Run(); });
  runner.join();
  EXPECT_EQ(order, "12ERL");
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(NotifEventLoopTest, RunReturnsOnceFinishedAndNoWorkIsLeft) {
  EventLoop loop;
  loop.AddWork();  // a handle whose closing has not been reported yet
  loop.Finish();
  bool returned = false;
  std::thread runner([&] {
    loop.Run();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  loop.Post([&] { EXPECT_FALSE(returned); });
  // Reported from another thread, as the stack's completions are.
  std::thread([&] { loop.RemoveWork(); }).join();
  runner.join();
  EXPECT_TRUE(returned);
}

}  // namespace
