/*
 * Reads and changes the process environment through the C library, keeping an unset variable apart
 * from an empty one, and looks up the account name.
 */
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "TestEnvironment.h"

namespace zor_test {

void SetEnvironment(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

std::optional<std::string> GetEnvironment(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string AccountName() {
  // The effective user's entry comes first; USER stands in only when there is no name there.
  const passwd* entry = getpwuid(geteuid());
  if (entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return GetEnvironment("USER").value_or("");
}

}  // namespace zor_test
