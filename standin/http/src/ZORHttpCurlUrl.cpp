/*
 * Judges a request URL first by its text and then by libcurl's parse of it, so that only http or
 * https with a host passes. The handle, the TLS flag and the host kept for the caller come from
 * that one parse. They count only after an Ok verdict, since a failing parse can leave some of
 * them set.
 */
#include "ZORHttpCurlUrl.h"

#include <cstring>
#include <string_view>

namespace zor_http {
namespace {

// True when libcurl holds this part of the URL. Absent parts give CURLUE_NO_<part>.
bool HasPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const CURLUcode code = curl_url_get(url, part, &value, 0);
  // The value stays null when the part is absent, which curl_free accepts.
  curl_free(value);
  return code == CURLUE_OK;
}

}  // namespace

RequestUrl::Verdict RequestUrl::Parse(const char* text) {
  if (text == nullptr || *text == '\0') return Verdict::Malformed;
  const std::string_view whole(text);
  if (whole.find('#') != std::string_view::npos) return Verdict::Refused;
  // User information by the text itself as well as by libcurl's reading of it, so that no
  // difference between the two readings can let a password through.
  const std::size_t schemeEnd = whole.find("://");
  if (schemeEnd != std::string_view::npos) {
    const std::string_view rest = whole.substr(schemeEnd + 3);
    if (rest.substr(0, rest.find_first_of("/?")).find('@') != std::string_view::npos) {
      return Verdict::Refused;
    }
  }

  _Url = curl_url();
  if (_Url == nullptr) return Verdict::OutOfMemory;
  // Flags of 0 let libcurl guess no scheme, so "example.com/x" is Malformed.
  const CURLUcode parsed = curl_url_set(_Url, CURLUPART_URL, text, 0);
  if (parsed == CURLUE_OUT_OF_MEMORY) return Verdict::OutOfMemory;
  if (parsed != CURLUE_OK) return Verdict::Malformed;

  char* scheme = nullptr;
  if (curl_url_get(_Url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Verdict::Malformed;
  const bool http = std::strcmp(scheme, "http") == 0;
  _Tls = std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  if (!http && !_Tls) return Verdict::Refused;

  if (HasPart(_Url, CURLUPART_USER) || HasPart(_Url, CURLUPART_PASSWORD) ||
      HasPart(_Url, CURLUPART_OPTIONS) || HasPart(_Url, CURLUPART_FRAGMENT)) {
    return Verdict::Refused;
  }

  char* host = nullptr;
  unsigned int hostFlags = 0;
#ifdef CURLU_PUNYCODE
  hostFlags |= CURLU_PUNYCODE;
#endif
  if (curl_url_get(_Url, CURLUPART_HOST, &host, hostFlags) != CURLUE_OK) return Verdict::Malformed;
  try {
    _Host = host;
  } catch (...) {
    // The host is libcurl's memory, so it is freed on this path too.
    curl_free(host);
    return Verdict::OutOfMemory;
  }
  curl_free(host);
  // "[::1]" becomes "::1", and "example.com." becomes "example.com".
  if (_Host.size() >= 2 && _Host.front() == '[' && _Host.back() == ']') {
    _Host = _Host.substr(1, _Host.size() - 2);
  } else if (!_Host.empty() && _Host.back() == '.') {
    _Host.pop_back();
  }
  if (_Host.empty()) return Verdict::Malformed;
  return Verdict::Ok;
}

}  // namespace zor_http
