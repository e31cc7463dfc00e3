#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ZORString.h"
#include "system/ZORUnicodeString.h"

namespace {

TEST(ZORUnicodeStringTest, NullTextsAreEmpty) {
  ZORUnicodeString fromNull(nullptr);
  EXPECT_TRUE(fromNull.IsEmpty());
  EXPECT_STREQ("", fromNull.ConvertToChar());
  EXPECT_TRUE(fromNull == nullptr);
  EXPECT_TRUE(fromNull == "");
  EXPECT_FALSE(fromNull != nullptr);

  ZORUnicodeString s("abc");
  EXPECT_FALSE(s == nullptr);
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_STREQ("x", (s + static_cast<const char*>(nullptr) + "x").ConvertToChar());
  EXPECT_STREQ("y", (static_cast<const char*>(nullptr) + ZORUnicodeString("y")).ConvertToChar());
}

// Equality and ordering must agree (a std::map keyed by these strings relies on it), and the
// order is the bytes' order, so non-ASCII UTF-8 sorts after ASCII.
TEST(ZORUnicodeStringTest, EqualityAndOrderAreConsistentByteWise) {
  const std::vector<const char*> texts = {"",   "a",        "A",         "ab",   "b",
                                          "aa", "\xc3\xa9", "\xc3\xa9x", "\x7f", "z"};
  for (const char* x : texts) {
    for (const char* y : texts) {
      const ZORUnicodeString a(x), b(y);
      const std::string sx(x), sy(y);
      SCOPED_TRACE(sx + " vs " + sy);
      EXPECT_EQ(a == b, !(a < b) && !(b < a));
      EXPECT_EQ(a == b, sx == sy);
      EXPECT_EQ(a != b, sx != sy);
      EXPECT_EQ(a == y, sx == sy);
      // Byte order as unsigned char.
      const bool less = std::lexicographical_compare(
          sx.begin(), sx.end(), sy.begin(), sy.end(), [](char l, char r) {
            return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
          });
      EXPECT_EQ(a < b, less);
    }
  }
}

TEST(ZORUnicodeStringTest, FindPosition) {
  struct Case {
    const char* text;
    const char* what;
    int from;
    int expected;
  };
  const Case cases[] = {
      {"https://hostOmniSpace", "OmniSpace", 0, 12},
      {"aOmniSpacebOmniSpace", "OmniSpace", 0, 1},
      {"aOmniSpacebOmniSpace", "OmniSpace", 2, 11},
      {"abc", "x", 0, -1},
      {"", "x", 0, -1},
      {"abc", "", 0, 0},
      {"abc", "c", 3, -1},
      {"abc", "c", 99, -1},
      {"abc", "a", -5, 0},
      {"\xc3\xa9quarro", "quarro", 0, 2},  // bytes, not characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.what + " from " + std::to_string(c.from));
    EXPECT_EQ(c.expected, ZORUnicodeString(c.text).FindPosition(ZORUnicodeString(c.what), c.from));
  }
}

TEST(ZORUnicodeStringTest, SubString) {
  struct Case {
    const char* text;
    int start;
    int length;
    const char* expected;
  };
  const Case cases[] = {
      {"https://hostOmniSpace", 0, 12, "https://host"},
      {"abc", 0, 0, ""},
      {"abc", 0, 3, "abc"},
      {"abc", 0, 10, "abc"},
      {"abc", 1, 1, "b"},
      {"abc", 3, 1, ""},
      {"abc", -1, 2, ""},
      {"abc", 1, -1, ""},
      {"", 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.start) + "," +
                 std::to_string(c.length));
    EXPECT_STREQ(c.expected, ZORUnicodeString(c.text).SubString(c.start, c.length).ConvertToChar());
  }
}

TEST(ZORUnicodeStringTest, ReplaceAll) {
  struct Case {
    const char* text;
    const char* what;
    const char* with;
    const char* expected;
    int count;
  };
  const Case cases[] = {
      {"rtc1.example.rtc1", "rtc1", "intf", "intf.example.intf", 2},
      {"host.example", "rtc1", "intf", "host.example", 0},
      {"aaaa", "aa", "b", "bb", 2},  // left to right, not overlapping
      {"aaa", "aa", "b", "ba", 1},
      {"abc", "", "x", "abc", 0},  // empty `what` changes nothing
      {"abcabc", "b", "", "acac", 2},
      {"aa", "a", "aa", "aaaa", 2},  // replacements are not searched again
      {"", "a", "b", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.what + "->" + c.with);
    ZORUnicodeString s(c.text);
    EXPECT_EQ(c.count, s.ReplaceAll(ZORUnicodeString(c.what), ZORUnicodeString(c.with)));
    EXPECT_STREQ(c.expected, s.ConvertToChar());
  }
}

TEST(ZORUnicodeStringTest, ReplaceAllWithItselfAsArgument) {
  ZORUnicodeString s("abc");
  EXPECT_EQ(1, s.ReplaceAll(s, ZORUnicodeString("x")));
  EXPECT_STREQ("x", s.ConvertToChar());
  ZORUnicodeString t("ab");
  EXPECT_EQ(1, t.ReplaceAll(ZORUnicodeString("a"), t));
  EXPECT_STREQ("abb", t.ConvertToChar());
}

TEST(ZORUnicodeStringTest, ToLowerChangesAsciiLettersOnly) {
  ZORUnicodeString s("MyInstance-42_\xc3\x89T\xc3\xa9Z");
  s.ToLower();
  EXPECT_STREQ("myinstance-42_\xc3\x89t\xc3\xa9z", s.ConvertToChar());
}

TEST(ZORUnicodeStringTest, ConcatenationAppendAndAssignment) {
  const ZORUnicodeString base("https://host");
  EXPECT_STREQ("https://host:443", (base + ":443").ConvertToChar());
  EXPECT_STREQ("https://host/x", (base + ZORUnicodeString("/x")).ConvertToChar());
  EXPECT_STREQ("https://https://host", ("https://" + base).ConvertToChar());
  EXPECT_STREQ("https://host", base.ConvertToChar());  // operands unchanged

  ZORUnicodeString s("Omni");
  s.Append(ZORUnicodeString("notification"));
  s.Append(s);
  EXPECT_STREQ("OmninotificationOmninotification", static_cast<const char*>(s));
  EXPECT_EQ(32, s.GetLengthInChar());

  // Assigning a string its own text (or a part of it) must not read freed memory.
  s = s.ConvertToChar() + 4;
  EXPECT_STREQ("notificationOmninotification", s.ConvertToChar());
  ZORUnicodeString& alias = s;
  s = alias;
  EXPECT_STREQ("notificationOmninotification", s.ConvertToChar());

  ZORUnicodeString copy(s);
  ZORUnicodeString moved(std::move(copy));
  EXPECT_TRUE(moved == s);
  ZORUnicodeString target;
  target = std::move(moved);
  EXPECT_TRUE(target == s);
}

TEST(ZORStringTest, ValueOperations) {
  ZORString empty(nullptr);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(empty == "");

  ZORString s("https://host");
  ZORString url = s + "/api/notify";
  EXPECT_STREQ("https://host/api/notify", url.ConvertToChar());
  EXPECT_STREQ("https://host", static_cast<const char*>(s));
  EXPECT_STREQ("https://host", (s + nullptr).ConvertToChar());
  EXPECT_EQ(23, url.GetLengthInChar());

  EXPECT_TRUE(ZORString("a") == ZORString("a"));
  EXPECT_TRUE(ZORString("a") != ZORString("b"));
  EXPECT_TRUE(ZORString("a") < ZORString("b"));
  EXPECT_TRUE(ZORString("z") < ZORString("\xc3\xa9"));  // bytes as unsigned
  EXPECT_FALSE(ZORString("a") < ZORString("a"));
  EXPECT_TRUE(ZORString("a") != "b");

  s = s.ConvertToChar() + 8;
  EXPECT_STREQ("host", s.ConvertToChar());
  ZORString other;
  other = s;
  EXPECT_TRUE(other == "host");
  ZORString moved(std::move(other));
  EXPECT_TRUE(moved == "host");
  other = std::move(moved);
  EXPECT_TRUE(other == "host");
}

}  // namespace
