#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "system/ZORSysEnv.h"

namespace {

constexpr const char* kName = "ZOR_SYSTEM_TEST_VARIABLE";

TEST(ZORSysEnvTest, GetEnvGivesTheValueOrNull) {
  ::unsetenv(kName);
  EXPECT_EQ(nullptr, ZORGetEnv(kName));
  ::setenv(kName, "", 1);
  ASSERT_NE(nullptr, ZORGetEnv(kName));
  EXPECT_STREQ("", ZORGetEnv(kName));
  ::setenv(kName, "rtc1.example", 1);
  EXPECT_STREQ("rtc1.example", ZORGetEnv(kName));
  EXPECT_EQ(nullptr, ZORGetEnv(nullptr));
  EXPECT_EQ(nullptr, ZORGetEnv(""));
  ::unsetenv(kName);
}

TEST(ZORSysEnvTest, GetEnvValueHandsOutAnIndependentCopy) {
  ::setenv(kName, "1", 1);
  char* value = reinterpret_cast<char*>(0x1);  // must be overwritten
  EXPECT_EQ(S_OK, ZORGetEnvValue(kName, &value));
  ASSERT_NE(nullptr, value);
  EXPECT_STREQ("1", value);
  ::setenv(kName, "changed afterwards", 1);
  EXPECT_STREQ("1", value);
  std::free(value);

  ::setenv(kName, "", 1);
  value = nullptr;
  EXPECT_EQ(S_OK, ZORGetEnvValue(kName, &value));
  ASSERT_NE(nullptr, value);
  EXPECT_STREQ("", value);
  std::free(value);

  ::unsetenv(kName);
  value = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(E_FAIL, ZORGetEnvValue(kName, &value));
  EXPECT_EQ(nullptr, value);
}

TEST(ZORSysEnvTest, GetEnvValueRejectsBadArguments) {
  char* value = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(E_INVALIDARG, ZORGetEnvValue(nullptr, &value));
  EXPECT_EQ(nullptr, value);
  EXPECT_EQ(E_INVALIDARG, ZORGetEnvValue(kName, nullptr));
}

}  // namespace
