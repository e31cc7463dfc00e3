#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "ZORSettings.h"

namespace {

using zor::settings::CountSetting;
using zor::settings::EnvironmentValue;
using zor::settings::ParseCount;
using zor::settings::TrustFile;

TEST(ZORSettings, CountsArePlainDigitsFromOneToTheMaximum) {
  struct Case {
    const char* text;
    long long maximum;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {"1", 10, 1},
      {"250", 1000, 250},
      {"007", 10, 7},
      {"2147483647", 2147483647LL, 2147483647LL},
      {"10", 10, 10},
      {"11", 10, std::nullopt},  // over the maximum: the default, not a clamp
      {"2147483648", 2147483647LL, std::nullopt},
      {"99999999999999999999999999", 9223372036854775807LL, std::nullopt},
      {"", 10, std::nullopt},
      {"0", 10, std::nullopt},
      {"000", 10, std::nullopt},
      {"-5", 10, std::nullopt},
      {"+5", 10, std::nullopt},
      {" 5", 10, std::nullopt},
      {"5 ", 10, std::nullopt},
      {"5ms", 10, std::nullopt},
      {"1.5", 10, std::nullopt},
      {"0x10", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCount(c.text, c.maximum), c.expected) << '"' << c.text << '"';
  }
}

TEST(ZORSettings, UnsetAndEmptyAreToldApartAndBothGiveTheDefault) {
  zor_test::ScopedEnvironment env;
  env.Unset("ZOR_SETTINGS_TEST");
  EXPECT_EQ(EnvironmentValue("ZOR_SETTINGS_TEST"), std::nullopt);
  EXPECT_EQ(CountSetting("ZOR_SETTINGS_TEST", 42, 100), 42);

  env.Set("ZOR_SETTINGS_TEST", "");
  EXPECT_EQ(EnvironmentValue("ZOR_SETTINGS_TEST"), std::string());
  EXPECT_EQ(CountSetting("ZOR_SETTINGS_TEST", 42, 100), 42);

  env.Set("ZOR_SETTINGS_TEST", "64");
  EXPECT_EQ(CountSetting("ZOR_SETTINGS_TEST", 42, 100), 64);
  env.Set("ZOR_SETTINGS_TEST", "640");
  EXPECT_EQ(CountSetting("ZOR_SETTINGS_TEST", 42, 100), 42);
}

// An empty SSL_CERT_FILE names no file: the system's store serves, as when it is unset.
TEST(ZORSettings, TrustFileIsSslCertFileWhenSetAndNotEmpty) {
  zor_test::ScopedEnvironment env;
  env.Unset("SSL_CERT_FILE");
  EXPECT_EQ(TrustFile(), std::nullopt);
  env.Set("SSL_CERT_FILE", "");
  EXPECT_EQ(TrustFile(), std::nullopt);
  env.Set("SSL_CERT_FILE", " ");
  EXPECT_EQ(TrustFile(), std::string(" "));
  env.Set("SSL_CERT_FILE", "anchors.pem");
  EXPECT_EQ(TrustFile(), std::string("anchors.pem"));
}

// Values are UTF-8 whatever the system keeps them as.
TEST(ZORSettings, NonAsciiValuesComeBackAsUtf8) {
  zor_test::ScopedEnvironment env("ZOR_SETTINGS_TEST", "caf\xC3\xA9 \xF0\x9F\x94\x94");
  EXPECT_EQ(EnvironmentValue("ZOR_SETTINGS_TEST"), std::string("caf\xC3\xA9 \xF0\x9F\x94\x94"));
}

// What a program sets for the module it hosts is what the module then reads.
TEST(ZORSettings, ValuesSetAreReadBackAndRemovedOnesAreUnset) {
  zor_test::ScopedEnvironment env("ZOR_SETTINGS_TEST", nullptr);  // put back when done
  const std::string value = "caf\xC3\xA9 \xF0\x9F\x94\x94";
  ASSERT_TRUE(zor::settings::SetEnvironmentValue("ZOR_SETTINGS_TEST", value));
  EXPECT_EQ(EnvironmentValue("ZOR_SETTINGS_TEST"), value);
  EXPECT_EQ(zor_test::GetEnvironment("ZOR_SETTINGS_TEST"), value);
  ASSERT_TRUE(zor::settings::SetEnvironmentValue("ZOR_SETTINGS_TEST", std::string()));
  EXPECT_EQ(EnvironmentValue("ZOR_SETTINGS_TEST"), std::string());
  ASSERT_TRUE(zor::settings::SetEnvironmentValue("ZOR_SETTINGS_TEST", std::nullopt));
  EXPECT_EQ(EnvironmentValue("ZOR_SETTINGS_TEST"), std::nullopt);
  EXPECT_FALSE(zor::settings::SetEnvironmentValue("", std::string("x")));
}

}  // namespace
