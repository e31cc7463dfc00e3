#include "ZORHttpUrl.h"

#include <string_view>

#include "ZORAscii.h"

namespace zor_http {
UrlVerdict CheckUrl(const char* text, UrlParts& parts) {
  if (text == nullptr || *text == '\0') return UrlVerdict::Malformed;
  const std::string_view whole(text);
  if (whole.find('#') != std::string_view::npos) return UrlVerdict::Refused;
  const std::size_t schemeEnd = whole.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return UrlVerdict::Malformed;
  const std::string_view scheme = whole.substr(0, schemeEnd);
  if (zor::text::EqualsNoCase(scheme, "https")) {
    parts.tls = true;
  } else if (zor::text::EqualsNoCase(scheme, "http")) {
    parts.tls = false;
  } else {
    return UrlVerdict::Refused;
  }
  const std::string_view rest = whole.substr(schemeEnd + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // An '@' anywhere in the authority: no reading of the text may find a password in it.
  if (authority.find('@') != std::string_view::npos) return UrlVerdict::Refused;

  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return UrlVerdict::Malformed;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  }
  if (host.empty()) return UrlVerdict::Malformed;
  parts.host.assign(host.data(), host.size());
  return UrlVerdict::Ok;
}

}  // namespace zor_http
