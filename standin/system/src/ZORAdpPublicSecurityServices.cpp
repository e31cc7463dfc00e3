// The security service: the current user and the values that go with it.
//
// There is no security server behind this library, so the values come from the session: the
// user from "ZOR_USER_ID" when it is set and not empty (so that a host or a test can name the
// platform user explicitly), else from the operating-system account that the process runs as,
// else from "USER" or "USERNAME"; organisation, role and server from "ZOR_USER_ORGANIZATION",
// "ZOR_USER_ROLE" and "ZOR_SECURITY_SERVER". Every context names the current session.
#include "system/ZORAdpPublicSecurityServices.h"

#include <string>
#include <vector>

#include "ZORSysInternal.h"
#include "ZORSysOs.h"

namespace {

std::string CurrentUser() {
  std::string user;
  if (zorsys::ReadEnv("ZOR_USER_ID", user) && !user.empty()) return user;
  user = zorsys::os::AccountName();
  if (!user.empty()) return user;
  if (zorsys::ReadEnv("USER", user) && !user.empty()) return user;
  if (zorsys::ReadEnv("USERNAME", user) && !user.empty()) return user;
  return std::string();
}

}  // namespace

long ZORAdpPublicSecurityServices::GetSecurityParameters(const char* /*context*/, ZORString& user,
                                                         ZORString& organization, ZORString& role,
                                                         ZORString& server) {
  try {
    std::string organizationText;
    std::string roleText;
    std::string serverText;
    const std::string userText = CurrentUser();
    zorsys::ReadEnv("ZOR_USER_ORGANIZATION", organizationText);
    zorsys::ReadEnv("ZOR_USER_ROLE", roleText);
    zorsys::ReadEnv("ZOR_SECURITY_SERVER", serverText);
    user = userText.c_str();
    organization = organizationText.c_str();
    role = roleText.c_str();
    server = serverText.c_str();
    return userText.empty() ? -1 : 0;
  } catch (...) {
    // Out of memory: nothing is known.
    try {
      user = "";
      organization = "";
      role = "";
      server = "";
    } catch (...) {
    }
    return -1;
  }
}
