#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ZORSystemTesting.h"
#include "system/ZORSysEnv.h"

namespace {

class QEMSysTSGetArgTest : public ::testing::Test {
 protected:
  void TearDown() override { ZORSystemTesting_ResetCommandLine(); }

  static void Use(std::vector<const char*> args) {
    ZORSystemTesting_SetCommandLine(static_cast<int>(args.size()), args.data());
  }
};

struct Lookup {
  const char* name;
  long result;
  int foundIndex;  // -7: unchanged
  const char* value;
};

TEST_F(QEMSysTSGetArgTest, BothSyntaxesAndAbsentArguments) {
  Use({"host.exe", "-LumoraUrl", "https://a/OmniSpace", "-Url=https://b/quarro", "-Empty=", "-Dash",
       "-notAValue", "-Eq=a=b", "-lumoraurl", "lower", "-Last"});
  const Lookup cases[] = {
      {"LumoraUrl", 0, 1, "https://a/OmniSpace"},
      {"Url", 0, 3, "https://b/quarro"},
      {"Empty", 0, 4, ""},
      {"Dash", 0, 5, "-notAValue"},  // whatever follows "-Name" is its value
      {"Eq", 0, 7, "a=b"},           // split at the first '='
      {"lumoraurl", 0, 8, "lower"},  // names are case-sensitive
      {"Last", 0, 10, ""},           // last argument: no value
      {"Missing", -1, -7, ""},
      {"Lumora", -1, -7, ""},    // a prefix of a name is not the name
      {"host.exe", -1, -7, ""},  // the program name is not searched
      {"", -1, -7, ""},
      {nullptr, -1, -7, ""},
  };
  for (const Lookup& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    int first = 1;
    int found = -7;
    ZORUnicodeString value("stale");
    EXPECT_EQ(c.result, QEMSysTSGetArg(c.name, first, found, value));
    EXPECT_EQ(c.foundIndex, found);
    EXPECT_EQ(1, first);
    EXPECT_STREQ(c.value, value.ConvertToChar());
  }
}

TEST_F(QEMSysTSGetArgTest, FirstIndexSelectsWhereTheSearchStarts) {
  Use({"-Url=prog", "-Url", "one", "-Url=two"});
  struct Case {
    int first;
    long result;
    int found;
    const char* value;
  } const cases[] = {
      {-3, 0, 1, "one"}, {0, 0, 1, "one"}, {1, 0, 1, "one"},
      {2, 0, 3, "two"},  {4, -1, -7, ""},  {100, -1, -7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    int first = c.first;
    int found = -7;
    ZORUnicodeString value("stale");
    EXPECT_EQ(c.result, QEMSysTSGetArg("Url", first, found, value));
    EXPECT_EQ(c.first, first);
    EXPECT_EQ(c.found, found);
    EXPECT_STREQ(c.value, value.ConvertToChar());
  }
}

TEST_F(QEMSysTSGetArgTest, NullArgumentsAndEmptyCommandLine) {
  Use({"prog", nullptr, "-Url", nullptr});
  int first = 1;
  int found = -7;
  ZORUnicodeString value("stale");
  EXPECT_EQ(0, QEMSysTSGetArg("Url", first, found, value));
  EXPECT_EQ(2, found);
  EXPECT_STREQ("", value.ConvertToChar());

  ZORSystemTesting_SetCommandLine(0, nullptr);
  found = -7;
  EXPECT_EQ(-1, QEMSysTSGetArg("Url", first, found, value));
  EXPECT_EQ(-7, found);
}

// Lookups while a test swaps the command line: the hook is guarded, and the real command line
// is read once however many threads ask first.
TEST_F(QEMSysTSGetArgTest, ConcurrentLookupsAndSwaps) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&stop] {
      while (!stop.load()) {
        int first = 1;
        int found = -7;
        ZORUnicodeString value;
        const long result = QEMSysTSGetArg("Url", first, found, value);
        if (result == 0) {
          EXPECT_TRUE(value == "a" || value == "b");
        } else {
          EXPECT_TRUE(value == "");
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const char* const a[] = {"prog", "-Url=a"};
    const char* const b[] = {"prog", "-Url", "b"};
    ZORSystemTesting_SetCommandLine(2, a);
    ZORSystemTesting_SetCommandLine(3, b);
    ZORSystemTesting_ResetCommandLine();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
}

// The real lookup, without the hook: a child process reports what it finds on its own
// command line.
TEST(QEMSysTSGetArgProcessTest, ReadsTheProcessCommandLine) {
  std::vector<std::string> args = {
      ZOR_ARGPROBE_PATH, "-LumoraUrl", "https://h/a b \xc3\xa9", "-Url=https://u/OmniSpace", "",
      "-Empty",          "-Last"};
  const zor_test::RunResult run = zor_test::RunToEnd(
      args, {{"ZOR_ARGPROBE_NAMES", "LumoraUrl,Url,Empty,Last,Missing"}}, std::chrono::seconds(60));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string output = run.out;
  // A Windows console program writes CR LF for each line feed.
  for (std::size_t at = output.find("\r\n"); at != std::string::npos;
       at = output.find("\r\n", at)) {
    output.erase(at, 1);
  }

  EXPECT_EQ(
      "LumoraUrl 0 1 [https://h/a b \xc3\xa9]\n"
      "Url 0 3 [https://u/OmniSpace]\n"
      "Empty 0 5 [-Last]\n"
      "Last 0 6 []\n"
      "Missing -1 -7 []\n",
      output);
}

}  // namespace
