// The counting rules of the adapter-support functions, called directly.
#include <gtest/gtest.h>

#include <cstdint>

#include "objectmodel/ZORTieSupport.h"

namespace {

TEST(ZORTieSupportTest, AddRefGivesTheNewCount) {
  int32_t count = 0;
  EXPECT_EQ(Tie_AddRef(nullptr, ZORTypeOfClass_Adapter, &count), 1u);
  count = 5;
  EXPECT_EQ(Tie_AddRef(nullptr, ZORTypeOfClass_Adapter, &count), 6u);
  EXPECT_EQ(count, 6);
}

TEST(ZORTieSupportTest, ReleaseFlagsDeletionOnceAndNeverWraps) {
  struct Case {
    int32_t before;
    ULONG result;
    int32_t after;
    int flag;
  };
  const Case cases[] = {
      {3, 2u, 2, 0},
      {1, 0u, 0, 1},
      {0, 0u, 0, 0},  // a Release too many: the adapter is gone already, nothing more to do
      {-4, 0u, -4, 0},
  };
  for (const Case& c : cases) {
    int32_t count = c.before;
    int flag = 0;
    EXPECT_EQ(Tie_Release(&flag, nullptr, nullptr, ZORTypeOfClass_Adapter, &count), c.result)
        << "from " << c.before;
    EXPECT_EQ(count, c.after) << "from " << c.before;
    EXPECT_EQ(flag, c.flag) << "from " << c.before;
  }
}

TEST(ZORTieSupportTest, QueryWithoutOutPointerIsRefused) {
  EXPECT_EQ(Tie_Query(nullptr, nullptr, nullptr, nullptr, 1, IID_IUnknown, nullptr), E_POINTER);
}

}  // namespace
