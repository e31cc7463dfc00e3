// One empty POST to a server URL, to explain a failure from outside: did anything answer there,
// and if not, what stood in the way. One source file per system: libcurl on POSIX
// (ProbeCurl.cpp), WinHTTP, the system's own HTTP stack, on Windows (ProbeWinHttp.cpp).
#pragma once

#include <optional>
#include <string>

namespace omninotify {

struct ProbeResult {
  enum class Outcome {
    Answered,      // an HTTP answer, whatever its status
    Refused,       // the connection was refused, or the host is unreachable
    NoHost,        // the host name does not resolve
    NoConnection,  // no connection within the probe's time
    Silent,        // a connection, then no answer within the probe's time
    Closed,        // a connection, closed or garbled without an HTTP answer
    TlsUntrusted,  // the TLS peer's certificate is not trusted
    TlsFailed,     // the TLS handshake failed otherwise
    NotHttp,       // not an http or https URL
  };
  Outcome outcome = Outcome::Refused;
  long status = 0;     // with Answered
  long timeoutMs = 0;  // how long it waited at most
};

// Once, before any thread starts.
void InitProbes();

// Posts an empty body to `url` (without any credentials it holds: they would be sent as
// authentication) within `timeoutMs`, the connection within `connectTimeoutMs`, verifying TLS
// against `caFile` when given (and supported), else the system's trust store. The body is empty
// so that no service can take the probe for a request.
ProbeResult ProbeServer(const std::string& url, long timeoutMs, long connectTimeoutMs,
                        const std::optional<std::string>& caFile);

}  // namespace omninotify
