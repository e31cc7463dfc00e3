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

#if defined(_WIN32)
#include <windows.h>

#include <lmcons.h>  // after windows.h, which it needs
#else
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

std::string AccountName() {
#if defined(_WIN32)
  wchar_t name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  if (!GetUserNameW(name, &size)) return std::string();
  return zorsys::WideToUTF8(name);
#else
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  // A name-service lookup can need more room than suggested: grow on ERANGE, within reason.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* result = nullptr;
    const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) continue;
    if (error != 0 || result == nullptr || result->pw_name == nullptr) return std::string();
    return std::string(result->pw_name);
  }
  return std::string();
#endif
}

std::string CurrentUser() {
  std::string user;
  if (zorsys::ReadEnv("ZOR_USER_ID", user) && !user.empty()) return user;
  user = AccountName();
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
