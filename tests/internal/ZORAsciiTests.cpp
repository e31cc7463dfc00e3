#include <gtest/gtest.h>

#include <string>

#include "ZORAscii.h"

namespace {

using zor::text::AsciiLowered;
using zor::text::EqualsNoCase;
using zor::text::StartsWithNoCase;

// Only 'A' to 'Z' fold: the neighbours of the range ('@' and '[' sit 0x20 below '`' and '{'),
// and every byte of a UTF-8 sequence, stay as they are.
TEST(ZORAscii, FoldsAsciiLettersAndNothingElse) {
  EXPECT_EQ(AsciiLowered("HTTPS://Host.EXAMPLE:443/Path"), "https://host.example:443/path");
  EXPECT_EQ(AsciiLowered("@[\\]^_ 09"), "@[\\]^_ 09");
  EXPECT_EQ(AsciiLowered("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // "ÉTÉ": the É stays
  EXPECT_EQ(AsciiLowered(std::string("A\0B", 3)), std::string("a\0b", 3));

  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"USER-AGENT", "User-Agent", true},
      {"", "", true},
      {"@", "`", false},
      {"[", "{", false},
      {"Z", "z", true},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, not folded
      {"\xc9", "\xe9", false},          // the same in Latin-1
      {"host", "host.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(ZORAscii, StartsWithNoCaseNeedsTheWholePrefix) {
  EXPECT_TRUE(StartsWithNoCase("HTTPS://host", "https://"));
  EXPECT_TRUE(StartsWithNoCase("https://", "HTTPS://"));
  EXPECT_TRUE(StartsWithNoCase("anything", ""));
  EXPECT_FALSE(StartsWithNoCase("https:/", "https://"));
  EXPECT_FALSE(StartsWithNoCase("http://host", "https://"));
  EXPECT_FALSE(StartsWithNoCase("", "h"));
}

}  // namespace
