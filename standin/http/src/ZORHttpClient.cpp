#include "http/ZORHttpClient.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "ZORHttpCurl.h"
#include "ZORHttpPeerCheck.h"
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

constexpr const char* kUserAgentPrefix = "ZORHttpClient/1.0";

// RFC 9110 token characters, the only ones a field name may hold.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

struct Header {
  std::string name;
  std::string line;  // "Name: value" without the CR LF
  bool emptyValue;
};

bool IsConnectFailure(CURLcode code, CURL* handle) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // A connect timeout: the TCP connection never came up, so nothing reached the server.
      curl_off_t connected = 0;
      return curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
             connected == 0;
    }
    default:
      return false;
  }
}

struct ResponseSink {
  std::string body;
  std::size_t limit = 0;  // at most INT_MAX: the length goes back in an int
  bool tooLarge = false;
  bool outOfMemory = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink->limit - sink->body.size()) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer at once
  }
  try {
    sink->body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    sink->outOfMemory = true;
    return 0;
  }
  return bytes;
}

// A NUL-terminated copy for the caller to release with delete[]; null when memory runs out.
char* CopyText(const std::string& text) {
  char* copy = new (std::nothrow) char[text.size() + 1];
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(_list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool Append(const char* line) {
    curl_slist* next = curl_slist_append(_list, line);
    if (next == nullptr) return false;
    _list = next;
    return true;
  }
  curl_slist* get() const { return _list; }

 private:
  curl_slist* _list = nullptr;
};

}  // namespace

struct ZORHttpClient::Impl {
  std::string userAgent;
  int attempts = 1;
  bool keepAlive = true;
  std::vector<Header> headers;

  int AddHeader(const char* headerLine, unsigned long flags);
  int Post(const char* url, const char* body, unsigned long long length, int* status,
           char** response, int* responseLength);
  bool HasHeader(const char* name) const {
    for (const Header& h : headers) {
      if (SameName(h.name, name)) return true;
    }
    return false;
  }
};

ZORHttpClient::ZORHttpClient(const char* userAgent, short retries, short keepAlive)
    : _pImpl(nullptr) {
  try {
    auto* impl = new Impl;
    if (userAgent != nullptr) {
      impl->userAgent = userAgent;
    } else {
      impl->userAgent = kUserAgentPrefix;
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      if (info != nullptr && info->version != nullptr) {
        impl->userAgent += " libcurl/";
        impl->userAgent += info->version;
      }
    }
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
  Header header;
  header.name = line.substr(0, colon);
  header.emptyValue = line.find_first_not_of(" \t", colon + 1) == std::string::npos;
  header.line = std::move(line);

  if ((flags & ZOR_HTTP_ADDREQ_FLAG_REPLACE) != 0) {
    std::vector<Header> kept;
    kept.reserve(headers.size() + 1);
    for (Header& h : headers) {
      if (!SameName(h.name, header.name)) kept.push_back(std::move(h));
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
  zor_http::RequestUrl requestUrl;
  switch (requestUrl.Parse(url)) {
    case zor_http::RequestUrl::Verdict::Ok:
      break;
    case zor_http::RequestUrl::Verdict::OutOfMemory:
      return kOutOfMemory;
    case zor_http::RequestUrl::Verdict::Malformed:
    case zor_http::RequestUrl::Verdict::Refused:
      return kInvalidArgument;
  }
  if (length > static_cast<unsigned long long>(std::numeric_limits<curl_off_t>::max()))
    return kInvalidArgument;

  HeaderList list;
  for (const Header& h : headers) {
    if (h.emptyValue) {
      // libcurl reads "Name:" as "drop this header"; "Name;" is its spelling for an empty value.
      if (!list.Append((h.name + ";").c_str())) return kOutOfMemory;
    } else if (!list.Append(h.line.c_str())) {
      return kOutOfMemory;
    }
  }
  // libcurl would otherwise announce "Expect: 100-continue" for larger bodies and wait up to a
  // second for the server's go-ahead.
  if (!HasHeader("Expect") && !list.Append("Expect:")) return kOutOfMemory;
  // The body is sent as the caller gives it; without a Content-Type of the caller's, none is
  // sent, rather than libcurl's form-encoding default.
  if (!HasHeader("Content-Type") && !list.Append("Content-Type:")) return kOutOfMemory;

  zor_http::EasyHandle easy;
  CURL* handle = easy.get();
  if (handle == nullptr) return kOutOfMemory;

  const long connectTimeoutMs =
      zor_http::PositiveSetting("ZOR_HTTP_CONNECT_TIMEOUT_MS", zor_http::kDefaultConnectTimeoutMs);
  const long timeoutMs =
      zor_http::PositiveSetting("ZOR_HTTP_TIMEOUT_MS", zor_http::kDefaultTimeoutMs);
  const long maxResponseBytes =
      zor_http::PositiveSetting("ZOR_HTTP_MAX_RESPONSE_BYTES", zor_http::kDefaultMaxResponseBytes);

  ResponseSink sink;
  sink.limit = static_cast<std::size_t>(maxResponseBytes);
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(handle, CURLOPT_CURLU, requestUrl.Handle()));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // A redirect is answered as a failure, never followed.
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  // Timeouts must not use signals: clients run on many threads of a host process.
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L));
  set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs));
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  // The certificates of the trust file (or store) are trust anchors: a chain must end in one
  // of them. libcurl's default would also let a chain end at any certificate of the file, so
  // that a server's own certificate put there would be trusted alone; the live connection does
  // not accept that either.
  set(curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN)));
  zor_http::PeerNameCheck peerCheck;
  if (requestUrl.Tls()) {
    peerCheck.handle = handle;
    peerCheck.host = requestUrl.CertificateHost();
    set(curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &zor_http::CheckPeerName));
    set(curl_easy_setopt(handle, CURLOPT_PREREQDATA, &peerCheck));
  }
  const std::optional<std::string> caFile = zor::settings::EnvironmentValue("SSL_CERT_FILE");
  if (caFile && !caFile->empty()) {
    set(curl_easy_setopt(handle, CURLOPT_CAINFO, caFile->c_str()));
    set(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
  } else {
    // libcurl caches a parsed CA store only when it comes from a bundle file alone; with the
    // built-in CA path also set it parses the store again for every connection, which costs
    // far more than the request. Keep the path only when no bundle is built in.
    char* builtinBundle = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtinBundle) == CURLE_OK &&
        builtinBundle != nullptr && *builtinBundle != '\0') {
      set(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
    }
  }
  set(curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str()));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(handle, CURLOPT_POST, 1L));
  // The size is given, so the body may hold NUL bytes; libcurl reads it in place.
  set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length)));
  set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body != nullptr ? body : ""));
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteBody));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink));
  // A body announced larger than the limit ends the transfer before any of it is read; one
  // that comes without a length, or longer than announced, is cut by WriteBody.
  set(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(maxResponseBytes)));
  if (!keepAlive) set(curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L));
  if (!ok) return kInvalidArgument;

  // The total timeout bounds all attempts together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  CURLcode result = CURLE_OK;
  for (int attempt = 1;; ++attempt) {
    sink.body.clear();
    result = curl_easy_perform(handle);
    // Only a request that never reached the server is tried again; anything sent may have
    // been acted on.
    if (result == CURLE_OK || attempt >= attempts || !IsConnectFailure(result, handle)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left < 1) break;
    if (curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left)) != CURLE_OK) break;
  }

  long code = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  if (status != nullptr) *status = (code > 0 && code <= INT_MAX) ? static_cast<int>(code) : 0;
  if (result != CURLE_OK) {
    if (sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED) return kResponseTooLarge;
    return (sink.outOfMemory || result == CURLE_OUT_OF_MEMORY) ? kOutOfMemory : kTransportFailed;
  }

  if (response != nullptr) {
    *response = CopyText(sink.body);
    if (*response == nullptr) return kOutOfMemory;
  }
  if (responseLength != nullptr) *responseLength = static_cast<int>(sink.body.size());
  return (code >= 200 && code <= 299) ? kOk : kStatusRefused;
}
