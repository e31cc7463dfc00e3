#include <gtest/gtest.h>

#include <string>

#include "TestEnvironment.h"
#include "system/ZORAdpPublicSecurityServices.h"

namespace {

class ZORAdpPublicSecurityServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"ZOR_USER_ID", "ZOR_USER_ORGANIZATION", "ZOR_USER_ROLE", "ZOR_SECURITY_SERVER"})
      zor_test::SetEnvironment(name, nullptr);
  }
  void TearDown() override { SetUp(); }

  // Pre-filled so that a value left alone shows.
  ZORString user{"stale"}, organization{"stale"}, role{"stale"}, server{"stale"};
};

TEST_F(ZORAdpPublicSecurityServicesTest, UserFromZorUserIdWithTheOtherValues) {
  zor_test::SetEnvironment("ZOR_USER_ID", "jdoe@example");
  zor_test::SetEnvironment("ZOR_USER_ORGANIZATION", "Example Org");
  zor_test::SetEnvironment("ZOR_USER_ROLE", "Designer");
  zor_test::SetEnvironment("ZOR_SECURITY_SERVER", "https://cas.example");
  for (const char* context : {"", static_cast<const char*>(nullptr), "other"}) {
    SCOPED_TRACE(context ? context : "(null)");
    EXPECT_EQ(0, ZORAdpPublicSecurityServices::GetSecurityParameters(context, user, organization,
                                                                     role, server));
    EXPECT_TRUE(user == "jdoe@example");
    EXPECT_TRUE(organization == "Example Org");
    EXPECT_TRUE(role == "Designer");
    EXPECT_TRUE(server == "https://cas.example");
  }
}

TEST_F(ZORAdpPublicSecurityServicesTest, WithoutZorUserIdTheAccountNameIsTheUser) {
  const std::string account = zor_test::AccountName();
  ASSERT_FALSE(account.empty()) << "this machine gives the test process no account name";
  for (const char* id : {static_cast<const char*>(nullptr), ""}) {  // unset, or set but empty
    SCOPED_TRACE(id ? "empty" : "unset");
    if (id) zor_test::SetEnvironment("ZOR_USER_ID", id);
    EXPECT_EQ(0, ZORAdpPublicSecurityServices::GetSecurityParameters("", user, organization, role,
                                                                     server));
    EXPECT_STREQ(account.c_str(), user.ConvertToChar());
    EXPECT_TRUE(organization == "");  // unknown values are emptied, not left as they were
    EXPECT_TRUE(role == "");
    EXPECT_TRUE(server == "");
  }
}

}  // namespace
