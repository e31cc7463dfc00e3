// Certificates for TLS tests, made with the openssl command into a fresh temporary directory
// that is removed again with the object.
#pragma once

#include <memory>
#include <string>

#include "http_test_server.h"

namespace zor_test {

class TestPki {
 public:
  // Throws std::runtime_error, with openssl's output, when a certificate cannot be made.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The test CA that signed every server certificate here (PEM), to be trusted by the client.
  const std::string& CaCertificate() const { return _CaCertificate; }
  // Another CA, which signed nothing that the servers present.
  const std::string& OtherCaCertificate() const { return _OtherCaCertificate; }
  // For 127.0.0.1 and localhost (subjectAltName IP:127.0.0.1, DNS:localhost).
  const HttpTlsFiles& Server() const { return _Server; }
  // Signed by the test CA for a name no client here connects to.
  const HttpTlsFiles& WrongNameServer() const { return _WrongNameServer; }
  // Signed by the test CA with no subjectAltName at all: the host only in the subject's common
  // name, CN=127.0.0.1 or CN=localhost. Names are checked against the alternative names only,
  // so these must be refused.
  const HttpTlsFiles& NoAltNameIpServer() const { return _NoAltNameIpServer; }
  const HttpTlsFiles& NoAltNameLocalhostServer() const { return _NoAltNameLocalhostServer; }
  // Signed by the test CA with subjectAltName DNS:localhost only and CN=127.0.0.1: right for
  // localhost, wrong for 127.0.0.1 (where only the common name would match).
  const HttpTlsFiles& LocalhostAltNameIpSubjectServer() const {
    return _LocalhostAltNameIpSubjectServer;
  }

 private:
  std::string _Dir;
  // Whatever keeps the files alive where another program made them; empty otherwise.
  std::shared_ptr<void> _Maker;
  std::string _CaCertificate;
  std::string _OtherCaCertificate;
  HttpTlsFiles _Server;
  HttpTlsFiles _WrongNameServer;
  HttpTlsFiles _NoAltNameIpServer;
  HttpTlsFiles _NoAltNameLocalhostServer;
  HttpTlsFiles _LocalhostAltNameIpSubjectServer;
};

}  // namespace zor_test
