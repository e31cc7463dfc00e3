// The client's core behind a scripted backend: which failed attempts are made again, and the
// one deadline that all attempts of a request share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "ZORHttpBackend.h"
#include "http/ZORHttpClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using zor_http::Outcome;

// What the scripted backend does in one attempt.
struct Step {
  Outcome outcome = Outcome::Answered;
  long status = 0;
  std::string body;
  bool spendTheDeadline = false;  // returns only once the request's deadline has passed
};

// The script of the attempts to come (the last step repeats) and what the attempts were given.
struct FakeBackend {
  std::vector<Step> script;
  std::vector<Clock::time_point> deadlines;
};
FakeBackend g_backend;

// One test's script; the client runs on the test's thread, so nothing here is shared.
class ScriptedBackend {
 public:
  explicit ScriptedBackend(std::vector<Step> script) {
    g_backend = FakeBackend();
    g_backend.script = std::move(script);
  }
  ~ScriptedBackend() { g_backend = FakeBackend(); }
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;
  std::size_t Attempts() const { return g_backend.deadlines.size(); }
  const std::vector<Clock::time_point>& Deadlines() const { return g_backend.deadlines; }
};

struct PostResult {
  int result = 0;
  int status = -1;
  std::string response;
  bool hasResponse = false;
};

PostResult Post(short retries) {
  ZORHttpClient client(nullptr, retries, 1);
  PostResult out;
  char* response = nullptr;
  int length = 0;
  out.result = client.Post("http://127.0.0.1:1/api/notify", 1, "{}", 2, ZORHttpFormat_Json,
                           &out.status, &response, &length);
  if (response != nullptr) {
    out.hasResponse = true;
    out.response.assign(response, static_cast<std::size_t>(length));
    delete[] response;
  }
  return out;
}

Step Answer(long status, std::string body = "") {
  Step step;
  step.status = status;
  step.body = std::move(body);
  return step;
}

Step Failure(Outcome outcome, long status = 0) {
  Step step;
  step.outcome = outcome;
  step.status = status;
  return step;
}

const Step kUnreached = Failure(Outcome::Unreached);

TEST(ZORHttpCore, OnlyARequestThatNeverReachedTheServerIsTriedAgain) {
  zor_test::ScopedEnvironment timeout("ZOR_HTTP_TIMEOUT_MS", "60000");
  struct Case {
    const char* name;
    short retries;
    std::vector<Step> script;
    int result;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"connect failures until an answer", 3, {kUnreached, kUnreached, Answer(200)}, 0, 3},
      {"connect failures until the retries run out", 3, {kUnreached}, -2, 3},
      {"no retries asked for", 1, {kUnreached, Answer(200)}, -2, 1},
      {"fewer than one retry is one attempt", 0, {kUnreached, Answer(200)}, -2, 1},
      {"a request that reached the server",
       3,
       {Failure(Outcome::TransportFailed), Answer(200)},
       -2,
       1},
      {"a refusing answer", 3, {Answer(503), Answer(200)}, -3, 1},
      {"an answer too large", 3, {Failure(Outcome::ResponseTooLarge, 200), Answer(200)}, -5, 1},
      {"no memory", 3, {Failure(Outcome::OutOfMemory), Answer(200)}, -4, 1},
      {"a request the backend cannot send",
       3,
       {Failure(Outcome::InvalidArgument), Answer(200)},
       -1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend(c.script);
    const PostResult result = Post(c.retries);
    EXPECT_EQ(result.result, c.result);
    EXPECT_EQ(backend.Attempts(), c.attempts);
  }
}

TEST(ZORHttpCore, AllAttemptsShareTheTotalTimeout) {
  zor_test::ScopedEnvironment timeout("ZOR_HTTP_TIMEOUT_MS", "60000");
  ScriptedBackend backend({kUnreached, kUnreached, Answer(200, "done")});
  const Clock::time_point before = Clock::now();
  const PostResult result = Post(3);
  const Clock::time_point after = Clock::now();
  EXPECT_EQ(result.result, 0);
  EXPECT_EQ(result.response, "done");
  ASSERT_EQ(backend.Attempts(), 3u);
  for (const Clock::time_point deadline : backend.Deadlines()) {
    EXPECT_EQ(deadline, backend.Deadlines().front()) << "each attempt is given the same end";
  }
  EXPECT_GE(backend.Deadlines().front(), before + std::chrono::seconds(60));
  EXPECT_LE(backend.Deadlines().front(), after + std::chrono::seconds(60));
}

TEST(ZORHttpCore, NoAttemptStartsOnceTheTotalTimeoutHasPassed) {
  zor_test::ScopedEnvironment timeout("ZOR_HTTP_TIMEOUT_MS", "50");
  Step slowFailure = kUnreached;
  slowFailure.spendTheDeadline = true;
  ScriptedBackend backend({slowFailure, Answer(200)});
  const PostResult result = Post(5);
  EXPECT_EQ(result.result, -2);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(backend.Attempts(), 1u);
}

// The scripted backend checks that each attempt starts on an empty response.
TEST(ZORHttpCore, AFailedAttemptLeavesNothingInTheNextOnesAnswer) {
  zor_test::ScopedEnvironment timeout("ZOR_HTTP_TIMEOUT_MS", "60000");
  ScriptedBackend backend({{Outcome::Unreached, 502, "from the first attempt"}, Answer(204)});
  const PostResult result = Post(2);
  EXPECT_EQ(result.result, 0);
  EXPECT_EQ(result.status, 204);
  EXPECT_TRUE(result.hasResponse);
  EXPECT_EQ(result.response, "");
}

}  // namespace

namespace zor_http {

Outcome PerformOnce(const Request& request, Response& response) {
  EXPECT_TRUE(response.body.empty()) << "each attempt starts on an empty response";
  EXPECT_EQ(response.status, 0);
  const std::size_t index = g_backend.deadlines.size();
  g_backend.deadlines.push_back(request.deadline);
  const Step& step =
      g_backend.script.at(index < g_backend.script.size() ? index : g_backend.script.size() - 1);
  if (step.spendTheDeadline) {
    while (Clock::now() <= request.deadline) std::this_thread::sleep_until(request.deadline);
  }
  response.status = step.status;
  response.body = step.body;
  return step.outcome;
}

std::string DefaultUserAgent() {
  return "scripted";
}

}  // namespace zor_http
