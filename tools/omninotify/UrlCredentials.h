// Credentials in a URL ("scheme://user:secret@host/..."): whatever the module does with them,
// omninotify never shows the secret, nor sends it with a probe of its own.
#pragma once

#include <string>

namespace omninotify {

// `url` with the password of its user information replaced by "***"; the user name stays, to
// show which account was meant. Any other text is returned as it is.
std::string Redacted(const std::string& url);

// `url` without its user information; for requests that need no account.
std::string WithoutCredentials(const std::string& url);

// True when `url` has user information with a password.
bool HasPassword(const std::string& url);

}  // namespace omninotify
