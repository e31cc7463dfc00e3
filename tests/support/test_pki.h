// Certificates for TLS tests, made with the openssl command into a fresh temporary directory
// that is removed again with the object.
#pragma once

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

  // The test CA that signed both server certificates (PEM), to be trusted by the client.
  const std::string& CaCertificate() const { return _caCertificate; }
  // Another CA, which signed nothing that the servers present.
  const std::string& OtherCaCertificate() const { return _otherCaCertificate; }
  // For 127.0.0.1 and localhost (subjectAltName IP:127.0.0.1, DNS:localhost).
  const HttpTlsFiles& Server() const { return _server; }
  // Signed by the test CA for a name no client here connects to.
  const HttpTlsFiles& WrongNameServer() const { return _wrongNameServer; }
  // Signed by the test CA for TLS servers, with `commonName` as its subject's common name and
  // no subjectAltName at all; made when called, removed with the object. Clients must refuse
  // it even for that name. Throws std::runtime_error like the constructor.
  HttpTlsFiles MakeCommonNameOnlyServer(const std::string& commonName) const;

 private:
  std::string _dir;
  std::string _caCertificate;
  std::string _otherCaCertificate;
  HttpTlsFiles _server;
  HttpTlsFiles _wrongNameServer;
};

}  // namespace zor_test
