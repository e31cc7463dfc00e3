#include "UrlCredentials.h"

#include <cctype>

namespace omninotify {
namespace {

// Where the user information of `url` lies: [begin, at) with the '@' at `at`; false when it has
// none. The authority starts after "scheme://", or at the start for a URL without a scheme, as
// libcurl reads one, and ends before the path, query or fragment. The last '@' in it ends the
// user information, so that a stray '@' in a password is hidden along with the rest.
bool UserInformation(const std::string& url, std::size_t& begin, std::size_t& at) {
  begin = 0;
  const std::size_t separator = url.find("://");
  if (separator != std::string::npos) {
    bool scheme = separator > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
    for (std::size_t i = 0; scheme && i < separator; ++i) {
      const auto c = static_cast<unsigned char>(url[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) begin = separator + 3;
  }
  const std::size_t end = url.find_first_of("/?#", begin);
  const std::size_t last = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (last == std::string::npos || last < begin || (end != std::string::npos && last >= end)) {
    return false;
  }
  at = last;
  return true;
}

}  // namespace

std::string Redacted(const std::string& url) {
  std::size_t begin = 0;
  std::size_t at = 0;
  if (!UserInformation(url, begin, at)) return url;
  const std::size_t colon = url.find(':', begin);
  if (colon == std::string::npos || colon >= at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string WithoutCredentials(const std::string& url) {
  std::size_t begin = 0;
  std::size_t at = 0;
  if (!UserInformation(url, begin, at)) return url;
  return url.substr(0, begin) + url.substr(at + 1);
}

bool HasPassword(const std::string& url) {
  return Redacted(url) != url;
}

}  // namespace omninotify
