/*
 * Runs a table of texts through zor_http::ParsePositiveSetting and expects the parsed number or
 * the fallback for each. The fallback, 777, is spelled out in no row, so it cannot pass for a
 * parsed value; 2147483647 is accepted and 2147483648 already falls back.
 */
#include <gtest/gtest.h>

#include "ZORHttpSettings.h"

namespace {

struct SettingCase {
  const char* text;
  long expected;
};

TEST(ZORHttpSettings, AcceptPlainPositiveNumbersOnly) {
  constexpr long kFallback = 777;
  const SettingCase cases[] = {
      {"1", 1},
      {"250", 250},
      {"2147483647", 2147483647L},
      {"007", 7},
      {nullptr, kFallback},
      {"", kFallback},
      {"0", kFallback},  // libcurl would read 0 as "no timeout"
      {"-5", kFallback},
      {"+5", kFallback},
      {" 5", kFallback},
      {"5 ", kFallback},
      {"5ms", kFallback},
      {"1.5", kFallback},
      {"abc", kFallback},
      {"2147483648", kFallback},
      {"99999999999999999999999", kFallback},
  };
  for (const SettingCase& c : cases) {
    EXPECT_EQ(zor_http::ParsePositiveSetting(c.text, kFallback), c.expected)
        << (c.text ? c.text : "(null)");
  }
}

}  // namespace
