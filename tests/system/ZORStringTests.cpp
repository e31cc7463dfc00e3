#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "system/ZORString.h"
#include "system/ZORUnicodeString.h"

// Hosts build these values and pass them across the library's boundary, so their layout must
// not depend on a C++ library: a pointer and two sizes, nothing else.
static_assert(sizeof(ZORString) == sizeof(char*) + 2 * sizeof(std::size_t));
static_assert(sizeof(ZORUnicodeString) == sizeof(char*) + 2 * sizeof(std::size_t));
static_assert(std::is_standard_layout_v<ZORString>);
static_assert(std::is_standard_layout_v<ZORUnicodeString>);
static_assert(std::is_nothrow_move_constructible_v<ZORString>);
static_assert(std::is_nothrow_move_assignable_v<ZORUnicodeString>);

namespace {

// What both string classes must do alike with their storage.
template <typename T>
class ZORStringValueTest : public ::testing::Test {};
using StringTypes = ::testing::Types<ZORString, ZORUnicodeString>;
// The empty third argument keeps clang from warning of a variadic macro given no name list.
TYPED_TEST_SUITE(ZORStringValueTest, StringTypes, );

TYPED_TEST(ZORStringValueTest, EmptyStringsHandOutAnEmptyText) {
  const TypeParam empty;
  const TypeParam fromEmpty("");
  for (const TypeParam* s : {&empty, &fromEmpty}) {
    ASSERT_NE(nullptr, s->ConvertToChar());
    EXPECT_STREQ("", s->ConvertToChar());
    EXPECT_STREQ("", static_cast<const char*>(*s));
    EXPECT_EQ(0, s->GetLengthInChar());
    EXPECT_TRUE(s->IsEmpty());
  }
  EXPECT_TRUE(empty == fromEmpty);
  EXPECT_FALSE(empty < fromEmpty);
  EXPECT_TRUE(TypeParam() < TypeParam("a"));
  EXPECT_STREQ("x", (empty + "x").ConvertToChar());
  EXPECT_TRUE((empty + "").IsEmpty());
}

TYPED_TEST(ZORStringValueTest, CopiesAndMovesOwnTheirText) {
  TypeParam original("notification");
  TypeParam copy(original);
  copy = "changed";
  EXPECT_STREQ("notification", original.ConvertToChar());

  TypeParam moved(std::move(copy));
  EXPECT_STREQ("changed", moved.ConvertToChar());
  EXPECT_TRUE(copy.IsEmpty());  // NOLINT(bugprone-use-after-move): a moved-from string is empty
  EXPECT_STREQ("", copy.ConvertToChar());
  copy = "reused";  // a moved-from string takes a value again
  EXPECT_STREQ("reused", copy.ConvertToChar());

  TypeParam target("a text longer than the one it receives");
  target = std::move(moved);
  EXPECT_STREQ("changed", target.ConvertToChar());
  EXPECT_TRUE(moved.IsEmpty());  // NOLINT(bugprone-use-after-move)

  // Assigning into a string with room to spare, then a longer text than it has room for.
  target = original;
  EXPECT_STREQ("notification", target.ConvertToChar());
  const char* const longer = "a much longer text than any the string held before it";
  target = TypeParam(longer);
  EXPECT_STREQ(longer, target.ConvertToChar());
  EXPECT_EQ(static_cast<int>(std::string(longer).size()), target.GetLengthInChar());
  target = TypeParam();
  EXPECT_TRUE(target.IsEmpty());
}

TYPED_TEST(ZORStringValueTest, SelfAssignmentKeepsTheText) {
  TypeParam s("self");
  TypeParam& alias = s;
  s = alias;
  EXPECT_STREQ("self", s.ConvertToChar());
  s = std::move(alias);
  EXPECT_STREQ("self", s.ConvertToChar());
  s = s.ConvertToChar();
  EXPECT_STREQ("self", s.ConvertToChar());
  s = s.ConvertToChar() + 2;
  EXPECT_STREQ("lf", s.ConvertToChar());
  TypeParam empty;
  TypeParam& emptyAlias = empty;
  empty = std::move(emptyAlias);
  empty = emptyAlias;
  EXPECT_TRUE(empty.IsEmpty());
}

TYPED_TEST(ZORStringValueTest, LargeTexts) {
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  TypeParam s(big.c_str());
  EXPECT_EQ(static_cast<int>(big.size()), s.GetLengthInChar());
  TypeParam copy(s);
  EXPECT_TRUE(copy == s);
  EXPECT_TRUE(copy == big.c_str());
  const TypeParam longer = s + "y";
  EXPECT_TRUE(s < longer);
  EXPECT_FALSE(longer < s);
  EXPECT_EQ(big + "y", std::string(longer.ConvertToChar()));
}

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
      {"aaaa", "a", "", "", 4},  // everything replaced by nothing
      {"a-b-c", "-", "<==>", "a<==>b<==>c", 2},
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

TEST(ZORUnicodeStringTest, LongRunsOfAppendsAndReplacements) {
  ZORUnicodeString s;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    s.Append(ZORUnicodeString(piece.c_str()));
    expected += piece;
  }
  EXPECT_EQ(expected, std::string(s.ConvertToChar()));
  EXPECT_EQ(static_cast<int>(expected.size()), s.GetLengthInChar());

  EXPECT_EQ(5000, s.ReplaceAll(ZORUnicodeString(","), ZORUnicodeString(";;")));
  std::string replaced;
  for (char c : expected) replaced += c == ',' ? std::string(";;") : std::string(1, c);
  EXPECT_EQ(replaced, std::string(s.ConvertToChar()));
  EXPECT_EQ(static_cast<int>(replaced.size()), s.GetLengthInChar());
  EXPECT_EQ(1, s.FindPosition(ZORUnicodeString(";;"), 0));
  EXPECT_EQ(static_cast<int>(replaced.size()) - 2,
            s.FindPosition(ZORUnicodeString("4999;;"), 0) + 4);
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
