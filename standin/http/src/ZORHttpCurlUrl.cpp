#include "ZORHttpCurlUrl.h"

#include <cstring>
#include <string_view>

namespace zor_http {
namespace {

// True when libcurl holds this part of the URL. Absent parts give CURLUE_NO_<part>.
bool HasPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const CURLUcode code = curl_url_get(url, part, &value, 0);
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

  _url = curl_url();
  if (_url == nullptr) return Verdict::OutOfMemory;
  const CURLUcode parsed = curl_url_set(_url, CURLUPART_URL, text, 0);
  if (parsed == CURLUE_OUT_OF_MEMORY) return Verdict::OutOfMemory;
  if (parsed != CURLUE_OK) return Verdict::Malformed;

  char* scheme = nullptr;
  if (curl_url_get(_url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Verdict::Malformed;
  const bool http = std::strcmp(scheme, "http") == 0;
  _tls = std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  if (!http && !_tls) return Verdict::Refused;

  if (HasPart(_url, CURLUPART_USER) || HasPart(_url, CURLUPART_PASSWORD) ||
      HasPart(_url, CURLUPART_OPTIONS) || HasPart(_url, CURLUPART_FRAGMENT)) {
    return Verdict::Refused;
  }

  char* host = nullptr;
  unsigned int hostFlags = 0;
#ifdef CURLU_PUNYCODE
  hostFlags |= CURLU_PUNYCODE;
#endif
  if (curl_url_get(_url, CURLUPART_HOST, &host, hostFlags) != CURLUE_OK) return Verdict::Malformed;
  try {
    _host = host;
  } catch (...) {
    curl_free(host);
    return Verdict::OutOfMemory;
  }
  curl_free(host);
  if (_host.size() >= 2 && _host.front() == '[' && _host.back() == ']') {
    _host = _host.substr(1, _host.size() - 2);
  } else if (!_host.empty() && _host.back() == '.') {
    _host.pop_back();
  }
  if (_host.empty()) return Verdict::Malformed;
  return Verdict::Ok;
}

}  // namespace zor_http
