/*
 * Builds a small set of certificates by running the openssl command in a new directory. The
 * constructor writes a configuration file, makes two self-signed CAs, then has the first one sign
 * five server certificates that differ in common name and alternative names. Each command must
 * succeed before the next runs, since later ones read files that earlier ones wrote. The object
 * keeps only paths, so the files are usable just as long as it lives.
 */
#include "test_pki.h"

#include <chrono>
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
    // create_directory gives false when the name is already taken, so a returned directory is
    // always a new one and removing it later deletes nobody else's files. A failure just leads to
    // another random name, up to 100 tries.
    if (fs::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot create a temporary directory for test certificates");
}

std::string Quote(const fs::path& path) {
  // Keeps a path with spaces as one argument in the shell's command line.
  return "\"" + path.string() + "\"";
}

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
    // The inner block closes the file, so its text is on disk before openssl reads it.
    std::ofstream out(config);
    out << kConfig;
  }
  auto run = [&](const std::string& arguments) {
    // Appends both output streams to one log, so the text in an exception also shows what the
    // earlier commands printed.
    const std::string command = "openssl " + arguments + " >>" + Quote(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
      // The log lies inside the directory, so it is read before the removal. The directory is
      // removed here because the destructor does not run when the constructor throws.
      const std::string output = ReadFile(log);
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      throw std::runtime_error("openssl failed: " + arguments + "\n" + output);
    }
  };
  // A new P-256 key for each certificate; -nodes leaves it unencrypted, so that nothing stops to
  // ask for a passphrase.
  const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto makeCa = [&](const std::string& name, const std::string& subject) {
    run("req -x509 -config " + Quote(config) + " -extensions ca_ext" + newKey + " -keyout " +
        Quote(dir / (name + ".key")) + " -out " + Quote(dir / (name + ".pem")) +
        " -days 2 -subj \"/CN=" + subject + "\"");
  };
  // Works in two steps: a request with its own new key, then a certificate signed by "ca". The
  // extensions are named in the signing step, which takes them from the section of the
  // configuration called `extensions`.
  auto makeServer = [&](const std::string& name, const std::string& subject,
                        const std::string& extensions, int serial) {
    run("req -new -config " + Quote(config) + newKey + " -keyout " + Quote(dir / (name + ".key")) +
        " -out " + Quote(dir / (name + ".csr")) + " -subj \"/CN=" + subject + "\"");
    run("x509 -req -in " + Quote(dir / (name + ".csr")) + " -CA " + Quote(dir / "ca.pem") +
        " -CAkey " + Quote(dir / "ca.key") + " -set_serial " + std::to_string(serial) +
        " -days 2 -extfile " + Quote(config) + " -extensions " + extensions + " -out " +
        Quote(dir / (name + ".pem")));
  };
  // Must come before the servers, which are signed with ca.pem and ca.key. The serials 2 to 6
  // differ because one issuer must not use a serial twice.
  makeCa("ca", "ZOR test CA");
  makeCa("other-ca", "ZOR other test CA");
  makeServer("server", "127.0.0.1", "server_ext", 2);
  makeServer("wrong-name", "wrong-name.invalid", "wrong_name_ext", 3);
  // This one and the next share a section without subjectAltName and differ only in the common
  // name.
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
  // The overload with an error code reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ignored;
  fs::remove_all(_Dir, ignored);
}

}  // namespace zor_test
