#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "TestEnvironment.h"
#include "system/ZORSysEnv.h"

namespace {

constexpr const char* kName = "ZOR_SYSTEM_TEST_VARIABLE";

TEST(ZORSysEnvTest, GetEnvGivesTheValueOrNull) {
  zor_test::SetEnvironment(kName, nullptr);
  EXPECT_EQ(nullptr, ZORGetEnv(kName));
  zor_test::SetEnvironment(kName, "");
  ASSERT_NE(nullptr, ZORGetEnv(kName));
  EXPECT_STREQ("", ZORGetEnv(kName));
  zor_test::SetEnvironment(kName, "rtc1.example");
  EXPECT_STREQ("rtc1.example", ZORGetEnv(kName));
  EXPECT_EQ(nullptr, ZORGetEnv(nullptr));
  EXPECT_EQ(nullptr, ZORGetEnv(""));
  zor_test::SetEnvironment(kName, nullptr);
}

TEST(ZORSysEnvTest, GetEnvValueHandsOutAnIndependentCopy) {
  zor_test::SetEnvironment(kName, "1");
  char* value = reinterpret_cast<char*>(0x1);  // must be overwritten
  EXPECT_EQ(S_OK, ZORGetEnvValue(kName, &value));
  ASSERT_NE(nullptr, value);
  EXPECT_STREQ("1", value);
  zor_test::SetEnvironment(kName, "changed afterwards");
  EXPECT_STREQ("1", value);
  std::free(value);

  zor_test::SetEnvironment(kName, "");
  value = nullptr;
  EXPECT_EQ(S_OK, ZORGetEnvValue(kName, &value));
  ASSERT_NE(nullptr, value);
  EXPECT_STREQ("", value);
  std::free(value);

  zor_test::SetEnvironment(kName, nullptr);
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
