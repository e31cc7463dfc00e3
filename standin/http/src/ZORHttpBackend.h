// The seam between the client's backend-neutral core (ZORHttpClient.cpp: header lines, URL
// rules, settings, status mapping, the response text) and the HTTP stack that carries one
// request: libcurl on Linux (ZORHttpCurl.cpp), WinHTTP on Windows (ZORHttpWinHttp.cpp). CMake
// compiles exactly one backend.
#pragma once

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
  int attempts = 1;  // tries for a request that never reached the server
  bool keepAlive = true;
  long connectTimeoutMs = 0;
  long timeoutMs = 0;  // all attempts together
  std::size_t maxResponseBytes = 0;
  // zor::settings::TrustFile(): when set, its certificates are the only trust anchors.
  std::optional<std::string> caFile;
};

enum class Outcome {
  Answered,         // a complete answer with any status; its body is in Response::body
  InvalidArgument,  // the backend cannot send this request (nothing was sent)
  TransportFailed,  // connect, TLS, timeout, proxy, or the connection broke
  OutOfMemory,
  ResponseTooLarge,  // the body was (or was announced) larger than maxResponseBytes
};

struct Response {
  long status = 0;  // the answer's status when one came, also on failure; else 0
  std::string body;
};

// Carries one request; blocks until it ends. Never throws.
Outcome Perform(const Request& request, Response& response);

// The platform's user agent, naming the backend.
std::string DefaultUserAgent();

}  // namespace zor_http
