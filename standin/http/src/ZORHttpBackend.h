// The seam between the client's backend-neutral core (ZORHttpClient.cpp: header lines, URL
// rules, settings, the attempts and their deadline, status mapping, the response text) and the
// HTTP stack that carries one attempt of a request: libcurl on Linux (ZORHttpCurl.cpp), WinHTTP
// on Windows (ZORHttpWinHttp.cpp). CMake compiles exactly one backend.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ZORHttpUrl.h"

namespace zor_http {

struct HeaderLine {
  std::string name;
  std::string line;  // "Name: value" without the CR LF
  bool emptyValue = false;
};

struct Request {
  const char* url = nullptr;  // the caller's text, accepted by CheckUrl
  UrlParts parts;             // what CheckUrl read from it
  const std::vector<HeaderLine>* headers = nullptr;
  const std::string* userAgent = nullptr;
  const char* body = nullptr;  // never null; `length` bytes, NUL bytes included
  unsigned long long length = 0;
  bool keepAlive = true;
  long connectTimeoutMs = 0;
  // The end of all attempts together: an attempt still running then is ended.
  std::chrono::steady_clock::time_point deadline;
  std::size_t maxResponseBytes = 0;
  // zor::settings::TrustFile(): when set, its certificates are the only trust anchors.
  std::optional<std::string> caFile;
};

enum class Outcome {
  Answered,         // a complete answer with any status; its body is in Response::body
  InvalidArgument,  // the backend cannot send this request (nothing was sent)
  TransportFailed,  // TLS, timeout, proxy, or the connection broke: the server may have acted
  // No connection to the server came up (name lookup, connect, or the connect timed out), so
  // nothing was sent: another attempt cannot make the server act twice.
  Unreached,
  OutOfMemory,
  ResponseTooLarge,  // the body was (or was announced) larger than maxResponseBytes
};

struct Response {
  long status = 0;  // the answer's status when one came, also on failure; else 0
  std::string body;
};

// Makes one attempt at the request, on a response the caller has emptied; blocks until it ends,
// at the latest by the request's deadline. Never throws.
Outcome PerformOnce(const Request& request, Response& response);

// What is left of the request's time for a backend timeout in milliseconds, never less than 1.
inline long MillisecondsLeft(const Request& request) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline -
                                                                 std::chrono::steady_clock::now());
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, left.count()));
}

// The platform's user agent, naming the backend.
std::string DefaultUserAgent();

}  // namespace zor_http
