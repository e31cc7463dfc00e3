// Whether a TLS server's certificate is trusted for a host, on Windows: the one check of both
// WinHTTP backends, made on the certificate WinHTTP reports once the handshake is done and
// before anything of the request's own is sent.
//
// - Names: the host against the certificate's subject alternative names only, an IP address
//   against the IP entries, a name against the DNS entries (a wildcard only as the whole
//   leftmost label, standing for one label). The subject's common name never counts, so a
//   certificate without alternative names is refused: the system's policy would fall back on
//   the common name, and reads IP addresses differently from one Windows version to the next.
// - Chain: for server authentication, every element valid, ending in a trust anchor. The
//   anchors are the system's, or exactly the certificates of a PEM file (SSL_CERT_FILE) in a
//   chain engine of their own, whose exclusive roots they are: no system store is read or
//   changed. Only a self-signed certificate of the file ends a chain (a CA's, or a server's
//   own self-signed one): a certificate there that some CA issued anchors nothing, and a chain
//   that stops short of an anchor is refused even where the system's policy would pass it.
#pragma once

#include <memory>
#include <string>

// windows.h first: the others build on its types.
#include <windows.h>

#include <wincrypt.h>

namespace zor::tls {

// The trust anchors of a PEM file, read once, and the chain engine that uses them alone.
class FileAnchors {
 public:
  // Null, with the reason in `why`, when the file cannot be read or holds no certificate, or
  // no engine could be made.
  static std::unique_ptr<FileAnchors> Load(const std::string& path, std::string& why);
  ~FileAnchors();
  FileAnchors(const FileAnchors&) = delete;
  FileAnchors& operator=(const FileAnchors&) = delete;

  HCERTCHAINENGINE Engine() const { return _Engine; }

 private:
  FileAnchors(HCERTSTORE roots, HCERTCHAINENGINE engine) : _Roots(roots), _Engine(engine) {}

  HCERTSTORE _Roots;
  HCERTCHAINENGINE _Engine;
};

// True when `certificate`, with the intermediates the server sent in its store, is trusted for
// `host` (UTF-8) by the rules above; `anchors` null: the system's. Otherwise false, with the
// reason in `why` (a phrase that follows "TLS certificate refused: ").
bool ServerCertificateTrusted(PCCERT_CONTEXT certificate, const std::string& host,
                              const FileAnchors* anchors, std::string& why);

}  // namespace zor::tls
