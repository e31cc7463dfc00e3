/*
 * Builds and releases the file-based trust anchors, and joins the name check and the chain check
 * into one verdict.
 */
#include "ZORTlsTrust.h"

#include "ZORTlsParts.h"

namespace zor::tls {

std::unique_ptr<FileAnchors> FileAnchors::Load(const std::string& path, std::string& why) {
  HCERTSTORE roots = LoadPemCertificates(path, why);
  if (roots == nullptr) return nullptr;
  HCERTCHAINENGINE engine = MakeExclusiveEngine(roots);
  if (engine == nullptr) {
    // No FileAnchors owns the store yet, so it is closed here.
    CertCloseStore(roots, 0);
    why = "no certificate chain engine";
    return nullptr;
  }
  return std::unique_ptr<FileAnchors>(new FileAnchors(roots, engine));
}

FileAnchors::~FileAnchors() {
  // The engine goes first, since its roots must outlive it.
  CertFreeCertificateChainEngine(_Engine);
  CertCloseStore(_Roots, 0);
}

bool ServerCertificateTrusted(PCCERT_CONTEXT certificate, const std::string& host,
                              const FileAnchors* anchors, std::string& why) {
  if (certificate == nullptr) {
    why = "none presented";
    return false;
  }
  // Names come first: on a mismatch no chain is built, and `why` keeps the name's reason.
  return HostInAltNames(certificate, host, why) &&
         ChainTrusted(certificate, anchors != nullptr ? anchors->Engine() : nullptr, why);
}

}  // namespace zor::tls
