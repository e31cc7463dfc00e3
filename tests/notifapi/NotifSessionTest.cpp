// The session's timing, through the library's C functions, over a fake transport on a clock the
// test moves (FakeTransport.h): how the delays between attempts grow, are capped and start over,
// the pings and the idle timeout of a quiet connection, and the announced heartbeat, on a stack
// that pings and on one that cannot. Every time here is exact; nothing waits for real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "NotifClient.h"
#include "NotifReconnect.h"
#include "TestEnvironment.h"

namespace {

using namespace std::chrono_literals;
using notif_test::Client;
using std::chrono::milliseconds;

constexpr milliseconds kMin{500};
constexpr milliseconds kMax{4000};
// No ping and no idle timeout within a test, unless it sets its own.
constexpr const char* kNever = "86400000";

class NotifSession : public testing::Test {
 protected:
  void SetUp() override {
    notif_fake::Reset();
    _Env.Set("QEM_NOTIF_RECONNECT_MIN_MS", std::to_string(kMin.count()));
    _Env.Set("QEM_NOTIF_RECONNECT_MAX_MS", std::to_string(kMax.count()));
    _Env.Set("QEM_NOTIF_PING_INTERVAL_MS", kNever);
    _Env.Set("QEM_NOTIF_IDLE_TIMEOUT_MS", kNever);
  }

  static int Connect(Client& client) { return client.Connect("http://server.test"); }

  // Moves the clock on, timer by timer, until `total` openings have begun.
  static std::vector<notif_fake::Clock::time_point> OpeningsUntil(std::size_t total) {
    while (notif_fake::Openings().size() < total) {
      if (!notif_fake::AdvanceToNextTimer(kMax + 1s)) {
        ADD_FAILURE() << "no attempt came";
        break;
      }
    }
    return notif_fake::Openings();
  }

  // The delays of the `count` attempts from opening number `from` on, each from the end of the
  // one before (refused or dropped at once: the clock does not move meanwhile), the first from
  // `since`.
  static std::vector<milliseconds> Delays(std::size_t from, std::size_t count,
                                          notif_fake::Clock::time_point since) {
    const std::vector<notif_fake::Clock::time_point> all = OpeningsUntil(from + count);
    std::vector<milliseconds> delays;
    for (std::size_t i = from; i < from + count && i < all.size(); ++i) {
      delays.push_back(std::chrono::duration_cast<milliseconds>(all[i] - since));
      since = all[i];
    }
    return delays;
  }

  // Moves the clock on, timer by timer, until the client is connected again.
  static bool AdvanceUntilConnected(Client& client) {
    while (!client.Connected()) {
      if (!notif_fake::AdvanceToNextTimer(kMax + 1s)) return false;
    }
    return true;
  }

  // The server goes away with the connection: attempts are refused until `Back`.
  static void Down(bool answerPings = true) {
    notif_fake::Script down;
    down.accept = false;
    down.answerPings = answerPings;
    notif_fake::SetScript(down);
  }
  static void Back() { notif_fake::SetScript(notif_fake::Script()); }

  // Each delay is within its ceiling, which doubles from kMin up to kMax; and the delays grew
  // past the first ceiling, which a backoff that started over each time would not do (with
  // ten attempts a fair draw stays under it about once in twenty million runs).
  static void ExpectGrowingDelays(const std::vector<milliseconds>& delays) {
    ASSERT_FALSE(delays.empty());
    milliseconds ceiling = kMin;
    for (std::size_t i = 0; i < delays.size(); ++i) {
      EXPECT_LE(delays[i], ceiling) << "attempt " << i;
      ceiling = std::min(2 * ceiling, kMax);
    }
    EXPECT_GT(*std::max_element(delays.begin(), delays.end()), kMin) << "the delays never grew";
  }

  zor_test::ScopedEnvironment _Env;
};

TEST_F(NotifSession, DelaysGrowToTheCapWhileTheServerIsDown) {
  Client client;
  ASSERT_EQ(Connect(client), 0);
  Down();
  const std::size_t from = notif_fake::Openings().size();
  const auto lost = notif_fake::Now();
  ASSERT_TRUE(notif_fake::Drop());
  ASSERT_TRUE(notif_fake::Settle());
  EXPECT_FALSE(client.Connected());

  ExpectGrowingDelays(Delays(from, 10, lost));
  EXPECT_FALSE(client.Connected());

  Back();
  EXPECT_TRUE(AdvanceUntilConnected(client));
}

// A server that says "ready" and drops the connection at once: every attempt succeeds, and the
// delays still grow, since the connection never stayed up.
TEST_F(NotifSession, AServerThatDropsAfterReadyIsNotHammered) {
  Client client;
  ASSERT_EQ(Connect(client), 0);
  notif_fake::Script dropping;
  dropping.dropAfterReady = true;
  notif_fake::SetScript(dropping);
  const std::size_t from = notif_fake::Openings().size();
  const auto lost = notif_fake::Now();
  ASSERT_TRUE(notif_fake::Drop());
  ASSERT_TRUE(notif_fake::Settle());

  ExpectGrowingDelays(Delays(from, 10, lost));
  EXPECT_GE(notif_fake::Sent().size(), 11U) << "each attempt said hello";
}

// Once a connection has stayed up long enough, the next loss starts the delays over from the
// first ceiling, however far they had grown before.
TEST_F(NotifSession, AConnectionThatStayedUpStartsTheDelaysOver) {
  Client client;
  ASSERT_EQ(Connect(client), 0);
  Down();
  ASSERT_TRUE(notif_fake::Drop());
  ASSERT_TRUE(notif_fake::Settle());
  OpeningsUntil(notif_fake::Openings().size() + 8);  // at the cap now
  Back();
  ASSERT_TRUE(AdvanceUntilConnected(client));

  // Not reset, each of these would be within the cap, under the first ceiling once in eight.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(notif_fake::Advance(qem::notif::ReconnectPolicy::StableAfter(kMin)));
    ASSERT_TRUE(client.Connected());
    const std::size_t from = notif_fake::Openings().size();
    const auto lost = notif_fake::Now();
    ASSERT_TRUE(notif_fake::Drop());
    ASSERT_TRUE(notif_fake::Settle());
    const std::vector<milliseconds> delay = Delays(from, 1, lost);
    ASSERT_EQ(delay.size(), 1U);
    EXPECT_LE(delay[0], kMin);
    ASSERT_TRUE(client.Connected());
  }
}

// A quiet connection whose pongs come back is pinged once per interval and kept; once nothing
// comes back, it is lost exactly when the idle timeout has passed since the last pong, the pings
// going on until then, and the library comes back.
TEST_F(NotifSession, PingsKeepAQuietConnectionAndTheIdleTimeoutEndsASilentOne) {
  _Env.Set("QEM_NOTIF_PING_INTERVAL_MS", "1000");
  _Env.Set("QEM_NOTIF_IDLE_TIMEOUT_MS", "3000");
  Client client;
  ASSERT_EQ(Connect(client), 0);
  ASSERT_TRUE(notif_fake::Advance(30s));
  EXPECT_EQ(notif_fake::Pings(), 30U);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(notif_fake::Openings().size(), 1U);

  Down(/*answerPings=*/false);
  ASSERT_TRUE(notif_fake::Advance(2999ms));
  EXPECT_TRUE(client.Connected()) << "lost before the idle timeout";
  EXPECT_EQ(notif_fake::Pings(), 32U);
  ASSERT_TRUE(notif_fake::Advance(1ms));
  EXPECT_FALSE(client.Connected()) << "the silence went unnoticed";

  Back();
  EXPECT_TRUE(AdvanceUntilConnected(client));
}

// The heartbeat the server announced bounds the silence at three intervals, on a stack that
// pings (though its idle timeout and its next ping are a day away) and on one that cannot; a
// stack that cannot ping, with no heartbeat announced, sets no bound at all.
TEST_F(NotifSession, AnAnnouncedHeartbeatBoundsTheSilence) {
  struct Case {
    const char* what;
    bool canPing;
    bool heartbeat;
  };
  const Case cases[] = {
      {"pings and a heartbeat", true, true},
      {"no pings, a heartbeat", false, true},
      {"no pings, no heartbeat", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notif_fake::Reset();
    notif_fake::Script script;
    script.canPing = c.canPing;
    if (c.heartbeat) script.ready = R"({"type":"ready","heartbeatMs":200})";
    notif_fake::SetScript(script);
    Client client;
    ASSERT_EQ(Connect(client), 0);
    // Attempts after a loss are refused, so that the loss is seen before a reconnection.
    script.accept = false;
    notif_fake::SetScript(script);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(notif_fake::Advance(150ms));
      ASSERT_TRUE(notif_fake::Send(R"({"type":"heartbeat"})"));
    }
    ASSERT_TRUE(notif_fake::Settle());
    EXPECT_TRUE(client.Connected());

    if (c.heartbeat) {
      ASSERT_TRUE(notif_fake::Advance(599ms));
      EXPECT_TRUE(client.Connected()) << "lost before three intervals";
      ASSERT_TRUE(notif_fake::Advance(1ms));
      EXPECT_FALSE(client.Connected()) << "the silence went unnoticed";
    } else {
      ASSERT_TRUE(notif_fake::Advance(std::chrono::hours(1)));
      EXPECT_TRUE(client.Connected());
    }
    EXPECT_EQ(notif_fake::Pings(), 0U);
    EXPECT_EQ(client.Received().Count(), 0U);
  }
}

}  // namespace
