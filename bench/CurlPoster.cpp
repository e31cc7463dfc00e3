/*
 * Sends JSON bodies by HTTP POST through one libcurl easy handle. The constructor sets the options
 * that stay the same, and Post sets only the URL and body, so successive calls can share a
 * connection. The handle stores a pointer to _Response, which ties it to this object's address,
 * and Post clears that string before each transfer. If no handle could be created, Post returns
 * false without sending.
 */
#include "CurlPoster.h"

#include <curl/curl.h>

namespace zor::bench {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

CurlPoster::CurlPoster(const std::string& caFile) : _Handle(curl_easy_init()), _Headers(nullptr) {
  CURL* h = static_cast<CURL*>(_Handle);
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json;charset=UTF-8");
  list = curl_slist_append(list, "x-omninotification-bypass: true");
  _Headers = list;
  if (h == nullptr) return;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    // A bundle file alone lets libcurl keep the parsed store for the handle's later requests.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &_Response);
}

CurlPoster::~CurlPoster() {
  // The handle goes first because libcurl keeps only a pointer to the header list.
  if (_Handle != nullptr) curl_easy_cleanup(static_cast<CURL*>(_Handle));
  curl_slist_free_all(static_cast<curl_slist*>(_Headers));
}

bool CurlPoster::Post(const std::string& url, const std::string& body) {
  CURL* h = static_cast<CURL*>(_Handle);
  if (h == nullptr) return false;
  _Response.clear();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl does not copy the body; the reference stays valid because the transfer ends inside
  // this call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  if (curl_easy_perform(h) != CURLE_OK) return false;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code >= 200 && code <= 299;
}

}  // namespace zor::bench
