// The WinHTTP backend's own check of a TLS server's certificate, made after the handshake and
// before any of the request's body is sent.
#pragma once

#include <optional>
#include <string>

// windows.h first: the others build on its types.
#include <windows.h>

#include <wincrypt.h>

namespace zor_http {

// True when `certificate` (with the chain the server sent in its store) chains to a trust
// anchor for server authentication and names `host` among its subject alternative names (an IP
// address among the IP entries, a name among the DNS entries, a wildcard only as a whole
// leftmost label); the subject's common name never counts. The anchors are the system's
// (`caFile` nullopt) or exactly the certificates of the PEM file `caFile`: a chain engine whose
// exclusive root store holds them alone, so that no system store is consulted or changed.
bool ServerCertificateTrusted(PCCERT_CONTEXT certificate, const std::string& host,
                              const std::optional<std::string>& caFile);

}  // namespace zor_http
