#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "system/ZORListValZORString.h"

// Hosts build lists and pass them by value, so the layout must not depend on a C++ library: a
// pointer to the elements, two sizes, and the scratch string.
static_assert(sizeof(ZORListValZORString) ==
              sizeof(ZORString*) + 2 * sizeof(std::size_t) + sizeof(ZORString));
static_assert(std::is_standard_layout_v<ZORListValZORString>);
static_assert(std::is_nothrow_move_constructible_v<ZORListValZORString>);
static_assert(std::is_nothrow_move_assignable_v<ZORListValZORString>);

namespace {

// What a callee given the list by value does: changes its own copy and destroys it on return.
int ChangeAndCount(ZORListValZORString users) {
  users[1] = "changed by the callee";
  users.Append(ZORString("added by the callee"));
  return users.Size();
}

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

TEST(ZORListValZORStringTest, ManyElementsKeepTheirOrderAcrossGrowth) {
  ZORListValZORString list;
  for (int i = 0; i < 3000; ++i) list.Append(ZORString(("user" + std::to_string(i)).c_str()));
  ASSERT_EQ(3000, list.Size());
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(list[i + 1] == ("user" + std::to_string(i)).c_str()) << i;
  }
  list.RemoveAll();
  EXPECT_EQ(0, list.Size());
  list.Append(ZORString("again"));  // the room kept by RemoveAll is used again
  ASSERT_EQ(1, list.Size());
  EXPECT_TRUE(list[1] == "again");
}

// An element appended to its own list, both when the list has room and when it must grow (and
// so moves the element being copied).
TEST(ZORListValZORStringTest, AppendingAnOwnElement) {
  ZORListValZORString list;
  list.Append(ZORString("first"));
  std::string expected = "first";
  for (int i = 0; i < 20; ++i) {
    list.Append(list[list.Size()]);
    list[list.Size()] = (expected + "+").c_str();
    expected += "+";
    list.Append(list[1]);
  }
  ASSERT_EQ(41, list.Size());
  EXPECT_TRUE(list[1] == "first");
  EXPECT_TRUE(list[40] == expected.c_str());
  EXPECT_TRUE(list[41] == "first");
}

TEST(ZORListValZORStringTest, MovesTakeTheElements) {
  ZORListValZORString list;
  list.Append(ZORString("a"));
  list.Append(ZORString("b"));
  ZORListValZORString moved(std::move(list));
  ASSERT_EQ(2, moved.Size());
  EXPECT_TRUE(moved[2] == "b");
  EXPECT_EQ(0, list.Size());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  list.Append(ZORString("reused"));
  EXPECT_TRUE(list[1] == "reused");

  ZORListValZORString target;
  target.Append(ZORString("old"));
  target = std::move(moved);
  ASSERT_EQ(2, target.Size());
  EXPECT_TRUE(target[1] == "a");
  EXPECT_EQ(0, moved.Size());  // NOLINT(bugprone-use-after-move)

  ZORListValZORString& alias = target;
  target = std::move(alias);
  ASSERT_EQ(2, target.Size());
  EXPECT_TRUE(target[2] == "b");

  ZORListValZORString empty;
  ZORListValZORString emptyCopy(empty);
  emptyCopy = empty;
  emptyCopy = std::move(empty);
  EXPECT_EQ(0, emptyCopy.Size());
  EXPECT_TRUE(emptyCopy[1] == "");
}

TEST(ZORListValZORStringTest, AByValueArgumentIsTheCalleesOwn) {
  ZORListValZORString users;
  users.Append(ZORString("alice"));
  users.Append(ZORString("bob"));
  EXPECT_EQ(3, ChangeAndCount(users));
  ASSERT_EQ(2, users.Size());
  EXPECT_TRUE(users[1] == "alice");
  EXPECT_EQ(1, ChangeAndCount(ZORListValZORString()));
}

}  // namespace
