// The parts of ZORTlsTrust.h's check, one file each.
#pragma once

#include <string>

// windows.h first: the others build on its types.
#include <windows.h>

#include <wincrypt.h>

namespace zor::tls {

// ZORTlsPem.cpp: the certificates of a PEM file in a new memory store; null, with the reason,
// when the file cannot be read or holds none.
HCERTSTORE LoadPemCertificates(const std::string& path, std::string& why);

// ZORTlsChain.cpp: a chain engine whose only roots are those of `roots` (which must outlive
// it); null when none can be made.
HCERTCHAINENGINE MakeExclusiveEngine(HCERTSTORE roots);
// Whether the chain that `engine` (null: the system's) builds for `certificate` is valid for
// server authentication and ends in one of its anchors. Names are not looked at.
bool ChainTrusted(PCCERT_CONTEXT certificate, HCERTCHAINENGINE engine, std::string& why);

// ZORTlsNames.cpp: whether the certificate's subject alternative names hold `host`.
bool HostInAltNames(PCCERT_CONTEXT certificate, const std::string& host, std::string& why);

}  // namespace zor::tls
