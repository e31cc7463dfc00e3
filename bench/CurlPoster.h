// The subscription request as a component could send it with libcurl directly: the baseline of
// the module's Subscribe.
#pragma once

#include <string>

namespace zor::bench {

// One libcurl easy handle with the options a careful client sets (the same as the module's
// HTTP client: timeouts, no signals, TCP_NODELAY, verified TLS against `caFile`, the two header
// lines). Kept across requests, libcurl reuses its connection; made per request, every request
// connects (and for HTTPS shakes hands) anew.
class CurlPoster {
 public:
  // `caFile`: PEM file of the CA to trust for HTTPS; empty for libcurl's defaults.
  explicit CurlPoster(const std::string& caFile);
  ~CurlPoster();
  CurlPoster(const CurlPoster&) = delete;
  CurlPoster& operator=(const CurlPoster&) = delete;

  // POSTs `body` to `url`; true on a 2xx answer.
  bool Post(const std::string& url, const std::string& body);

 private:
  void* _Handle;   // CURL*
  void* _Headers;  // curl_slist*
  std::string _Response;
};

}  // namespace zor::bench
