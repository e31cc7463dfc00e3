// ZORHttpClient: the platform's HTTP client; one client object sends one request.
//
// http and https only, and never a URL with user information or a fragment; TLS peers are
// always verified (the system trust store, or the trust anchors named by SSL_CERT_FILE), and
// the host is matched against the certificate's subject alternative names only; redirects are
// not followed. Connect and total timeouts come from ZOR_HTTP_CONNECT_TIMEOUT_MS and
// ZOR_HTTP_TIMEOUT_MS, the largest answer body taken from ZOR_HTTP_MAX_RESPONSE_BYTES (1 MiB by
// default). A client object is used by one thread at a time; any number of them may work at
// once.
#pragma once

#include "http/ZORHttpExport.h"

// The format of a request body; it decides nothing but what the client may report.
enum tagTypeFormat : int {
  ZORHttpFormat_None = 0,
  ZORHttpFormat_Text = 1,
  ZORHttpFormat_Xml = 2,
  ZORHttpFormat_Form = 3,
  ZORHttpFormat_Binary = 4,
  ZORHttpFormat_Html = 5,
  ZORHttpFormat_Soap = 6,
  ZORHttpFormat_Json = 7,
};

// Flags of AddRequestHeaders: the line replaces one of the same name already added.
#define ZOR_HTTP_ADDREQ_FLAG_REPLACE 0x80000000UL
// Flags of AddRequestHeaders: the line is added as a new header line.
#define ZOR_HTTP_ADDREQ_FLAG_ADD 0x40000000UL

class ExportedByZORHttp ZORHttpClient {
 public:
  // `userAgent` null gives the platform's own; `retries` (at least 1) is how many times a
  // request that failed to connect is tried; `keepAlive` non-zero lets the connection be reused
  // by later clients of the same process.
  ZORHttpClient(const char* userAgent, short retries, short keepAlive);
  virtual ~ZORHttpClient();
  ZORHttpClient(const ZORHttpClient&) = delete;
  ZORHttpClient& operator=(const ZORHttpClient&) = delete;

  // Adds one header line, "Name: value" ending in CR LF. Returns 0, or -1 for a line that is
  // null, malformed, or holds a CR or LF before its end.
  virtual int AddRequestHeaders(const char* headerLine, unsigned long flags);

  // Sends one POST of `body` (`length` bytes) to `url` and waits for the answer; the client is
  // always synchronous, so `wait` (1 by convention) changes nothing. On success (a 2xx answer)
  // returns 0 and sets *response to the answer's body as a NUL-terminated text allocated with new[]
  // for the caller to release with delete[] (an empty body gives an empty text), *status to the
  // HTTP status and *responseLength to the body's length in bytes. On failure (transport, timeout,
  // or a status outside 200-299) returns a negative value; *status then holds the status or 0,
  // and *response may still hold the body of a refused request, to be released the same way.
  // An answer whose body is (or is announced to be) larger than the limit ends the transfer as
  // soon as that is known and fails with -5, without a response text. A URL that is refused
  // (another scheme, user information, a fragment) fails with -1 before anything is sent.
  virtual int Post(const char* url, int wait, const char* body, unsigned long long length,
                   tagTypeFormat format, int* status, char** response, int* responseLength);

 private:
  struct Impl;
  Impl* _pImpl;
};
