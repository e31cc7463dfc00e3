#include <cstddef>
#include <cstdio>

#include "ZORTlsParts.h"

// For the policy's SECURITY_FLAG_* (a header only: nothing of WinHTTP is called here).
#include <winhttp.h>

namespace zor::tls {

HCERTCHAINENGINE MakeExclusiveEngine(HCERTSTORE roots) {
  CERT_CHAIN_ENGINE_CONFIG config = {};
  // Older chain engines (and wine's) refuse the structure's full size. This one ends with the
  // exclusive root store and the trusted-people store after it (headers name that one
  // differently, and not every one declares dwExclusiveFlags); the exclusive root is all that
  // is set. Without CERT_CHAIN_EXCLUSIVE_ENABLE_CA_FLAG only the store's self-signed
  // certificates are anchors, which is the rule: no partial chains.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot) + 2 * sizeof(HCERTSTORE);
  config.hExclusiveRoot = roots;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) return nullptr;
  return engine;
}

bool ChainTrusted(PCCERT_CONTEXT certificate, HCERTCHAINENGINE engine, std::string& why) {
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara = {};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The server's own store holds the intermediates it sent; only the engine's roots anchor.
  if (!CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore, &chainPara, 0,
                               nullptr, &chain)) {
    why = "no chain";
    return false;
  }
  // Some implementations pass a chain that ends short of any anchor through the policy (wine's
  // does): the chain's own status tells.
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
      why = engine != nullptr ? "not issued by a CA of SSL_CERT_FILE"
                              : "not issued by a CA the system trusts";
    } else if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
      why = "expired or not yet valid";
    } else if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
      why = "not for server authentication";
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(status));
      why = std::string("chain not valid (status 0x") + hex + ")";
    }
    CertFreeCertificateChain(chain);
    return false;
  }
  HTTPSPolicyCallbackData ssl = {};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // Names are HostInAltNames' to check: the policy's fallback to the common name, and its
  // reading of IP addresses, differ from the rule and between Windows versions.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  CERT_CHAIN_POLICY_PARA policyPara = {};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS policyStatus = {};
  policyStatus.cbSize = sizeof policyStatus;
  const bool accepted =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policyStatus) &&
      policyStatus.dwError == 0;
  CertFreeCertificateChain(chain);
  if (!accepted) why = "chain not accepted for a TLS server";
  return accepted;
}

}  // namespace zor::tls
