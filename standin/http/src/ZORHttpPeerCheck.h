// The check of a TLS server's certificate against the request's host, made by us rather than by
// libcurl, whose OpenSSL backend falls back to the subject's common name.
#pragma once

#include <string>

#include <curl/curl.h>

namespace zor_http {

struct PeerNameCheck {
  CURL* handle = nullptr;
  std::string host;  // RequestUrl::CertificateHost()
};

// A CURLOPT_PREREQFUNCTION, with a PeerNameCheck as its data: runs once the connection is up
// (new or reused, the TLS handshake and libcurl's own verification done) and before the
// request is sent. It lets the request go only when the certificate's subject alternative
// names hold the host (an IP address among the IP entries, a name among the DNS entries); the
// subject's common name never counts. A libcurl on another TLS library than OpenSSL cannot be
// checked, so every https request then fails.
int CheckPeerName(void* check, char* primaryIp, char* localIp, int primaryPort, int localPort);

}  // namespace zor_http
