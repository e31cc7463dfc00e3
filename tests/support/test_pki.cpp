/*
 * Builds a throwaway set of certificates by running the openssl command inside a fresh temporary
 * directory. The constructor writes a configuration there, makes two self-signed CAs, then has the
 * first one sign five server certificates that differ in subject and alternative names. Each
 * certificate is signed again until its signature has full-length integers. Only paths are kept in
 * the members, so they are good for as long as the object lives: its destructor deletes the
 * directory.
 */
#include "test_pki.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zor_test {

namespace fs = std::filesystem;

namespace {

// Our own configuration, so that the result does not depend on the machine's openssl.cnf.
constexpr const char* kConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1,DNS:localhost
[wrong_name_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:wrong-name.invalid
[no_alt_name_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[localhost_alt_name_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost
)";

fs::path MakeTempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    const fs::path dir = base / ("zor-test-pki-" + std::to_string(random()));
    std::error_code ec;
    // True only when this call made the directory. A name that already exists gives false, so the
    // next random name is tried and two runs never share files.
    if (fs::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot create a temporary directory for test certificates");
}

// Whether both integers of the certificate's ECDSA signature have the 32 bytes of P-256, the
// curve of every key here. Wine's certificate check refuses a signature whose r or s is shorter
// (a leading zero byte, about one signature in 128), which Windows and OpenSSL accept: a test
// under wine would fail now and then on such a certificate, so only full-length ones are kept.
bool FullLengthSignature(const fs::path& certificate) {
  std::FILE* in = std::fopen(certificate.string().c_str(), "r");
  if (in == nullptr) return false;
  X509* x509 = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (x509 == nullptr) return false;
  // Points into x509 and is not freed here; x509 must outlive every use of it.
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, x509);
  bool full = false;
  if (signature != nullptr) {
    // d2i_ECDSA_SIG moves this pointer past what it parsed, which leaves the signature's own data
    // pointer alone.
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* values = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (values != nullptr) {
      const BIGNUM* r = nullptr;
      const BIGNUM* s = nullptr;
      ECDSA_SIG_get0(values, &r, &s);
      // BN_num_bytes leaves out leading zero bytes, so an r that starts 00 8F counts 31 and the
      // certificate is turned down. Both integers belong to `values`, so they are measured before
      // it is freed.
      full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
      ECDSA_SIG_free(values);
    }
  }
  X509_free(x509);
  return full;
}

std::string Quote(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

// A file that cannot be opened gives an empty string, so a failure report still goes out without
// the log.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TestPki::TestPki() {
  const fs::path dir = MakeTempDir();
  _Dir = dir.string();
  const fs::path config = dir / "openssl.cnf";
  const fs::path log = dir / "openssl.log";
  {
    // The inner block closes the stream, so the configuration is on disk before openssl reads it.
    std::ofstream out(config);
    out << kConfig;
  }
  auto run = [&](const std::string& arguments) {
    // Appending keeps the output of earlier commands, so an exception shows everything up to the
    // failure.
    const std::string command = "openssl " + arguments + " >>" + Quote(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
      // The log lies in the directory, so it is read before the removal. The removal is done here
      // because a constructor that throws never gets its destructor run.
      const std::string output = ReadFile(log);
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      throw std::runtime_error("openssl failed: " + arguments + "\n" + output);
    }
  };
  // Signs anew (ECDSA's signatures differ each time) until FullLengthSignature holds.
  auto sign = [&](const fs::path& certificate, const std::string& arguments) {
    for (int tries = 0; tries < 20; ++tries) {
      // A command that fails throws at once; only a short signature or an unreadable certificate
      // uses up a try.
      run(arguments);
      if (FullLengthSignature(certificate)) return;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    throw std::runtime_error("no signature of full-length integers for " + certificate.string());
  };
  const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto makeCa = [&](const std::string& name, const std::string& subject) {
    // Key and certificate come from one command, so a retry replaces both and they still match.
    sign(dir / (name + ".pem"), "req -x509 -config " + Quote(config) + " -extensions ca_ext" +
                                    newKey + " -keyout " + Quote(dir / (name + ".key")) + " -out " +
                                    Quote(dir / (name + ".pem")) +
                                    " -days 2 -subj \"/CN=" + subject + "\"");
  };
  auto makeServer = [&](const std::string& name, const std::string& subject,
                        const std::string& extensions, int serial) {
    // The key and request are made once, outside the retries: signing again changes only the
    // certificate, which still fits the key.
    run("req -new -config " + Quote(config) + newKey + " -keyout " + Quote(dir / (name + ".key")) +
        " -out " + Quote(dir / (name + ".csr")) + " -subj \"/CN=" + subject + "\"");
    // The extensions come from the named section of the configuration, so `extensions` must match
    // a section in kConfig.
    sign(dir / (name + ".pem"), "x509 -req -in " + Quote(dir / (name + ".csr")) + " -CA " +
                                    Quote(dir / "ca.pem") + " -CAkey " + Quote(dir / "ca.key") +
                                    " -set_serial " + std::to_string(serial) +
                                    " -days 2 -extfile " + Quote(config) + " -extensions " +
                                    extensions + " -out " + Quote(dir / (name + ".pem")));
  };
  // This CA has to come first, since makeServer signs with ca.pem and ca.key.
  makeCa("ca", "ZOR test CA");
  makeCa("other-ca", "ZOR other test CA");
  // Serials 2 to 6 keep the certificates of this one issuer distinct.
  makeServer("server", "127.0.0.1", "server_ext", 2);
  makeServer("wrong-name", "wrong-name.invalid", "wrong_name_ext", 3);
  makeServer("no-alt-name-ip", "127.0.0.1", "no_alt_name_ext", 4);
  makeServer("no-alt-name-localhost", "localhost", "no_alt_name_ext", 5);
  makeServer("localhost-alt-name-ip-subject", "127.0.0.1", "localhost_alt_name_ext", 6);
  _CaCertificate = (dir / "ca.pem").string();
  _OtherCaCertificate = (dir / "other-ca.pem").string();
  _Server = {(dir / "server.pem").string(), (dir / "server.key").string()};
  _WrongNameServer = {(dir / "wrong-name.pem").string(), (dir / "wrong-name.key").string()};
  auto files = [&dir](const std::string& name) {
    return HttpTlsFiles{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  };
  _NoAltNameIpServer = files("no-alt-name-ip");
  _NoAltNameLocalhostServer = files("no-alt-name-localhost");
  _LocalhostAltNameIpSubjectServer = files("localhost-alt-name-ip-subject");
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(_Dir, ignored);
}

}  // namespace zor_test
