#include <gtest/gtest.h>

#include <climits>

#include "system/ZORListValZORString.h"

namespace {

TEST(ZORListValZORStringTest, OneBasedAccessAppendAndRemoveAll) {
  ZORListValZORString list;
  EXPECT_EQ(0, list.Size());
  list.Append(ZORString("alice"));
  list.Append(ZORString("bob"));
  list.Append(ZORString("carol"));
  ASSERT_EQ(3, list.Size());
  EXPECT_TRUE(list[1] == "alice");
  EXPECT_TRUE(list[2] == "bob");
  EXPECT_TRUE(list[3] == "carol");
  list[2] = "bert";
  EXPECT_TRUE(list[2] == "bert");
  list.RemoveAll();
  EXPECT_EQ(0, list.Size());
  EXPECT_TRUE(list[1] == "");
}

TEST(ZORListValZORStringTest, OutOfRangeGivesAnEmptyScratchString) {
  ZORListValZORString list;
  list.Append(ZORString("only"));
  for (int index : {0, -1, 2, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(index);
    ZORString& scratch = list[index];
    EXPECT_TRUE(scratch == "");
    scratch = "written";  // must not become an element nor leak into later bad indexes
    EXPECT_EQ(1, list.Size());
    EXPECT_TRUE(list[1] == "only");
    const ZORListValZORString& view = list;
    EXPECT_TRUE(view[index] == "");
  }
  EXPECT_TRUE(list[5] == "");
}

TEST(ZORListValZORStringTest, CopiesAreIndependent) {
  ZORListValZORString list;
  list.Append(ZORString("a"));
  list.Append(ZORString("b"));
  ZORListValZORString copy(list);
  copy[1] = "changed";
  copy.Append(ZORString("c"));
  EXPECT_EQ(2, list.Size());
  EXPECT_TRUE(list[1] == "a");

  ZORListValZORString assigned;
  assigned.Append(ZORString("old"));
  assigned = list;
  ASSERT_EQ(2, assigned.Size());
  EXPECT_TRUE(assigned[2] == "b");
  ZORListValZORString& alias = assigned;
  assigned = alias;
  EXPECT_EQ(2, assigned.Size());
  list.RemoveAll();
  EXPECT_EQ(2, assigned.Size());
  EXPECT_EQ(3, copy.Size());
}

}  // namespace
