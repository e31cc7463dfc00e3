// The client's backend-neutral core: header lines, URL rules, settings, the attempts and their
// deadline, the mapping of a backend's outcome and the answer's status to the results, and the
// response text. The HTTP stack behind it is ZORHttpBackend.h.
#include "http/ZORHttpClient.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ZORAscii.h"
#include "ZORHttpBackend.h"
#include "ZORHttpSettings.h"
#include "ZORHttpUrl.h"

namespace {

// Results of AddRequestHeaders and Post.
constexpr int kOk = 0;
constexpr int kInvalidArgument = -1;  // a null or malformed argument, or an unusable client
constexpr int kTransportFailed = -2;  // no answer: connect, TLS, timeout, or the connection broke
constexpr int kStatusRefused = -3;    // an answer with a status outside 200-299
constexpr int kOutOfMemory = -4;
constexpr int kResponseTooLarge = -5;  // the answer's body was larger than the limit

// RFC 9110 token characters, the only ones a field name may hold.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A NUL-terminated copy for the caller to release with delete[]; null when memory runs out.
char* CopyText(const std::string& text) {
  char* copy = new (std::nothrow) char[text.size() + 1];
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Only a request that never reached the server is tried again: anything sent may have been
// acted on. The request's deadline bounds all attempts together.
zor_http::Outcome PerformAttempts(const zor_http::Request& request, int attempts,
                                  zor_http::Response& response) {
  for (int attempt = 1;; ++attempt) {
    response = zor_http::Response();
    const zor_http::Outcome outcome = zor_http::PerformOnce(request, response);
    if (outcome != zor_http::Outcome::Unreached || attempt >= attempts) return outcome;
    // Less than a millisecond left is no time for a connection.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(1) > request.deadline)
      return outcome;
  }
}

}  // namespace

struct ZORHttpClient::Impl {
  std::string userAgent;
  int attempts = 1;
  bool keepAlive = true;
  std::vector<zor_http::HeaderLine> headers;

  int AddHeader(const char* headerLine, unsigned long flags);
  int Post(const char* url, const char* body, unsigned long long length, int* status,
           char** response, int* responseLength);
};

ZORHttpClient::ZORHttpClient(const char* userAgent, short retries, short keepAlive)
    : _pImpl(nullptr) {
  try {
    auto* impl = new Impl;
    impl->userAgent = userAgent != nullptr ? std::string(userAgent) : zor_http::DefaultUserAgent();
    impl->attempts = retries < 1 ? 1 : retries;
    impl->keepAlive = keepAlive != 0;
    _pImpl = impl;
  } catch (...) {
    // Leaves an unusable client; its calls report failure.
  }
}

ZORHttpClient::~ZORHttpClient() {
  delete _pImpl;
}

int ZORHttpClient::AddRequestHeaders(const char* headerLine, unsigned long flags) {
  if (_pImpl == nullptr) return kInvalidArgument;
  try {
    return _pImpl->AddHeader(headerLine, flags);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kInvalidArgument;
  }
}

int ZORHttpClient::Post(const char* url, int /*wait*/, const char* body, unsigned long long length,
                        tagTypeFormat /*format*/, int* status, char** response,
                        int* responseLength) {
  if (status != nullptr) *status = 0;
  if (response != nullptr) *response = nullptr;
  if (responseLength != nullptr) *responseLength = 0;
  if (_pImpl == nullptr) return kInvalidArgument;
  try {
    return _pImpl->Post(url, body, length, status, response, responseLength);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kTransportFailed;
  }
}

int ZORHttpClient::Impl::AddHeader(const char* headerLine, unsigned long flags) {
  if (headerLine == nullptr) return kInvalidArgument;
  std::string line(headerLine);
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
    line.resize(line.size() - 2);
  }
  // A CR or LF left inside would let the caller's text start a header (or a request) of its own.
  if (line.find_first_of("\r\n") != std::string::npos) return kInvalidArgument;
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return kInvalidArgument;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(line[i])) return kInvalidArgument;
  }
  zor_http::HeaderLine header;
  header.name = line.substr(0, colon);
  header.emptyValue = line.find_first_not_of(" \t", colon + 1) == std::string::npos;
  header.line = std::move(line);

  if ((flags & ZOR_HTTP_ADDREQ_FLAG_REPLACE) != 0) {
    std::vector<zor_http::HeaderLine> kept;
    kept.reserve(headers.size() + 1);
    for (zor_http::HeaderLine& h : headers) {
      if (!zor::text::EqualsNoCase(h.name, header.name)) kept.push_back(std::move(h));
    }
    headers.swap(kept);
  }
  // Without the REPLACE flag the line is added as it is, even when the same header is already
  // there: the caller decides what goes out.
  headers.push_back(std::move(header));
  return kOk;
}

int ZORHttpClient::Impl::Post(const char* url, const char* body, unsigned long long length,
                              int* status, char** response, int* responseLength) {
  if (body == nullptr && length != 0) return kInvalidArgument;
  zor_http::Request request;
  switch (zor_http::CheckUrl(url, request.parts)) {
    case zor_http::UrlVerdict::Ok:
      break;
    case zor_http::UrlVerdict::Malformed:
    case zor_http::UrlVerdict::Refused:
      return kInvalidArgument;
  }
  request.url = url;
  request.headers = &headers;
  request.userAgent = &userAgent;
  request.body = body != nullptr ? body : "";
  request.length = length;
  request.keepAlive = keepAlive;
  request.connectTimeoutMs =
      zor_http::PositiveSetting("ZOR_HTTP_CONNECT_TIMEOUT_MS", zor_http::kDefaultConnectTimeoutMs);
  const long timeoutMs =
      zor_http::PositiveSetting("ZOR_HTTP_TIMEOUT_MS", zor_http::kDefaultTimeoutMs);
  request.maxResponseBytes = static_cast<std::size_t>(
      zor_http::PositiveSetting("ZOR_HTTP_MAX_RESPONSE_BYTES", zor_http::kDefaultMaxResponseBytes));
  request.caFile = zor::settings::TrustFile();
  request.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

  zor_http::Response answer;
  const zor_http::Outcome outcome = PerformAttempts(request, attempts, answer);
  if (status != nullptr) {
    *status = (answer.status > 0 && answer.status <= INT_MAX) ? static_cast<int>(answer.status) : 0;
  }
  switch (outcome) {
    case zor_http::Outcome::Answered:
      break;
    case zor_http::Outcome::InvalidArgument:
      return kInvalidArgument;
    case zor_http::Outcome::TransportFailed:
    case zor_http::Outcome::Unreached:
      return kTransportFailed;
    case zor_http::Outcome::OutOfMemory:
      return kOutOfMemory;
    case zor_http::Outcome::ResponseTooLarge:
      return kResponseTooLarge;
  }
  // The backend keeps to the limit, which is at most INT_MAX: the length fits.
  if (answer.body.size() > request.maxResponseBytes) return kResponseTooLarge;
  if (response != nullptr) {
    *response = CopyText(answer.body);
    if (*response == nullptr) return kOutOfMemory;
  }
  if (responseLength != nullptr) *responseLength = static_cast<int>(answer.body.size());
  return (answer.status >= 200 && answer.status <= 299) ? kOk : kStatusRefused;
}
