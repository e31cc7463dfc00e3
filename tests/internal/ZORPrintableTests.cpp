#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ZORPrintable.h"

namespace {

using zor::text::IsUtf8;
using zor::text::Printable;
using zor::text::PrintableJson;

// What a terminal would act on, and every byte that is not UTF-8, is escaped; all else,
// backslashes and quotes included, is shown as it came.
TEST(ZORPrintable, EscapesControlsAndBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, /paths\\ and \"quotes\"", "plain text, /paths\\ and \"quotes\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"ok)\n=============> forged (x", "ok)\\n=============> forged (x"},
      {std::string("nul\0bel\a esc\x1b[2J del\x7f", 21), "nul\\x00bel\\x07 esc\\x1b[2J del\\x7f"},
      {"\x1b]0;title\x07"
       "end",
       "\\x1b]0;title\\x07end"},
      {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94",
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 \\u009b31m \\u0085"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is no control
      {"bad \xff \x80", "bad \\xff \\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"a\xe6\x9dz", "a\\xe6\\x9dz"},
      {"end \xc2", "end \\xc2"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"overlong \xf0\x8f\xbf\xbf", "overlong \\xf0\\x8f\\xbf\\xbf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"last \xf4\x8f\xbf\xbf", "last \xf4\x8f\xbf\xbf"},
      {"", ""},
  };
  for (const auto& [text, printable] : cases) {
    EXPECT_EQ(Printable(text), printable) << printable;
    // Escaped text is plain printable ASCII and UTF-8 beyond the C1 controls.
    EXPECT_TRUE(IsUtf8(Printable(text))) << printable;
  }
}

// In JSON every escape stands for the character itself, so a reader gets the text back; what
// JSON cannot carry, a byte that is not UTF-8, becomes U+FFFD, one for each such byte.
TEST(ZORPrintable, JsonKeepsItsTextAndEscapesWhatATerminalWouldActOn) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"key":"a\nb \u001b[2J \"q\" \\"})", R"({"key":"a\nb \u001b[2J \"q\" \\"})"},
      {"{\"p\":\"del\x7f c1\xc2\x9b"
       "31m\xc2\x85\"}",
       R"({"p":"del\u007f c1\u009b31m\u0085"})"},
      {"{\"p\":\"\xc3\xa9t\xc3\xa9 \xc2\xa0 \xf0\x9f\x94\x94\"}",
       "{\"p\":\"\xc3\xa9t\xc3\xa9 \xc2\xa0 \xf0\x9f\x94\x94\"}"},
      {"{\"p\":\"esc\x1b bel\x07\"}", R"({"p":"esc\u001b bel\u0007"})"},
      {"{\"p\":\"bad\xff cut\xe2\x82\"}",
       "{\"p\":\"bad\xef\xbf\xbd cut\xef\xbf\xbd\xef\xbf\xbd\"}"},
  };
  for (const auto& [json, printable] : cases) {
    EXPECT_EQ(PrintableJson(json), printable) << Printable(printable);
    EXPECT_TRUE(IsUtf8(PrintableJson(json))) << Printable(printable);
  }
}

// Also the check of WebSocket text that a stack hands over unchecked (WinHTTP).
TEST(ZORPrintable, Utf8IsWellFormedUtf8Only) {
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_TRUE(IsUtf8("Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x94"));
  EXPECT_TRUE(IsUtf8("up to U+10FFFF \xf4\x8f\xbf\xbf"));
  EXPECT_TRUE(IsUtf8(std::string("nul \0 inside", 12)));
  for (const char* bad :
       {"\xff", "\x80", "\xe2\x82", "\xe6\x9d", "ok\xc3", "ok \xc3\x28", "\xc0\xaf", "\xe0\x80\xaf",
        "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(IsUtf8(bad)) << Printable(bad);
  }
}

}  // namespace
