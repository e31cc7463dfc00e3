// The request URL as libcurl reads it, checked before anything is sent.
#pragma once

#include <string>

#include <curl/curl.h>

namespace zor_http {

class RequestUrl {
 public:
  enum class Verdict {
    Ok,
    Malformed,  // not a URL libcurl can read
    Refused,    // readable, but not one we send to: see Parse
    OutOfMemory,
  };

  RequestUrl() = default;
  ~RequestUrl() { curl_url_cleanup(_Url); }
  RequestUrl(const RequestUrl&) = delete;
  RequestUrl& operator=(const RequestUrl&) = delete;

  // Refuses every scheme but http and https, user information (name, password or login
  // options: they would go out as authentication) and a fragment (never part of a request; an
  // empty one too, so that no '#' is ever silently dropped).
  Verdict Parse(const char* text);

  // For CURLOPT_CURLU: libcurl then sends to exactly what was checked. Valid after Parse gave Ok.
  CURLU* Handle() const { return _Url; }
  bool Tls() const { return _Tls; }
  // The host as a certificate names it: IPv6 without brackets, a name in its ASCII form
  // without a trailing dot.
  const std::string& CertificateHost() const { return _Host; }

 private:
  CURLU* _Url = nullptr;
  bool _Tls = false;
  std::string _Host;
};

}  // namespace zor_http
