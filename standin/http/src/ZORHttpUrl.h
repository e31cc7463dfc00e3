// The URL rules every backend shares, checked on the caller's text before a backend reads it.
#pragma once

#include <string>

namespace zor_http {

struct UrlParts {
  bool tls = false;  // https
  // The host as written, without the brackets of an IPv6 literal and without a trailing dot.
  std::string host;
};

enum class UrlVerdict {
  Ok,
  Malformed,  // no "scheme://host" at all
  Refused,    // another scheme than http or https, user information, or a fragment
};

// Refuses every scheme but http and https (in any case), user information (it would go out as
// authentication) and a fragment (never part of a request; an empty one too, so that no '#' is
// ever silently dropped).
UrlVerdict CheckUrl(const char* text, UrlParts& parts);

}  // namespace zor_http
