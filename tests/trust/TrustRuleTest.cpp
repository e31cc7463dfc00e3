// The HTTP client and the notification library's live connection accept exactly the same
// server certificates: each case is put to both, against the development server run with that
// certificate (trust_fixture.sh, a ctest fixture). The same source for every backend: libcurl
// and Beast on OpenSSL on Linux, the one WinHTTP check on Windows (under wine).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <string>

#include "RunningUnderWine.h"
#include "TestEnvironment.h"
#include "http/ZORHttpClient.h"
#include "notifapi/QEMOmniNotifApi.h"

namespace {

using ScopedEnv = zor_test::ScopedEnvironment;

// A file of the fixture's folder (ZOR_TRUST_FIXTURE_DIR, a path of the build machine).
std::string FixturePath(const std::string& name) {
  std::string dir = zor_test::GetEnvironment("ZOR_TRUST_FIXTURE_DIR").value_or("");
#if defined(_WIN32)
  // Under wine the build machine's root is drive Z:.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return dir + "/" + name;
}

// "https://HOST:PORT" of a fixture server; empty when the fixture has not started it.
std::string ServerUrl(const std::string& server, const std::string& host = "localhost") {
  std::ifstream in(FixturePath(server + ".port"));
  std::string port;
  std::getline(in, port);
  return port.empty() ? std::string() : "https://" + host + ":" + port;
}

// Whether the HTTP client's request got an answer (whatever its status): only a server that
// passed the certificate check is sent the request.
bool HttpClientAccepts(const std::string& base) {
  ZORHttpClient client(nullptr, 1, 1);
  EXPECT_EQ(client.AddRequestHeaders("Content-Type: application/json;charset=UTF-8\r\n",
                                     ZOR_HTTP_ADDREQ_FLAG_ADD),
            0);
  const std::string body = "{}";
  int status = 0;
  char* response = nullptr;
  int length = 0;
  const int result = client.Post((base + "/api/notify").c_str(), 1, body.data(), body.size(),
                                 ZORHttpFormat_Json, &status, &response, &length);
  delete[] response;
  if (status == 0) {
    EXPECT_EQ(result, -2) << "a refused certificate fails the transport";
  }
  return status != 0;
}

// Whether the live connection opens: the server answered the hello over wss.
bool LiveConnectionAccepts(const std::string& base) {
  std::random_device random;
  const std::string user = "trust-" + std::to_string(random()) + std::to_string(random());
  QEMOmniNotifApiHandle handle = nullptr;
  EXPECT_EQ(QEMOmniNotifApiCreate(&handle), 0);
  const int result = QEMOmniNotifApiConnect(handle, base.c_str(), "https://cas.example.test/cas",
                                            user.c_str(), "plat-1", nullptr, "en");
  const bool connected = QEMOmniNotifApiIsConnected(handle) == 0;
  EXPECT_EQ(connected, result == 0);
  QEMOmniNotifApiDestroy(&handle);
  return result == 0;
}

struct TrustCase {
  const char* name;
  const char* server;     // the fixture's server, by the certificate it presents
  const char* host;       // as the URL names the server
  const char* trustFile;  // SSL_CERT_FILE, a file of the fixture; null: unset
  bool accepted;
};

void PrintTo(const TrustCase& c, std::ostream* out) {
  *out << c.name;
}

class TrustRule : public ::testing::TestWithParam<TrustCase> {
 protected:
  void SetUp() override {
    if (ServerUrl("alt-names").empty()) {
      FAIL() << "no development servers: ZOR_TRUST_FIXTURE_DIR must name the fixture's folder";
    }
  }
  // Straight to 127.0.0.1, whatever the machine's proxy settings.
  ScopedEnv _Environment{{"http_proxy", nullptr},
                         {"https_proxy", nullptr},
                         {"HTTPS_PROXY", nullptr},
                         {"all_proxy", nullptr},
                         {"ALL_PROXY", nullptr},
                         {"no_proxy", "*"},
                         {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "5000"}};
};

TEST_P(TrustRule, BothPathsDecideAlike) {
  const TrustCase& c = GetParam();
  if (zor_test::RunningUnderWine() && c.accepted && std::strcmp(c.host, "127.0.0.1") == 0) {
    GTEST_SKIP() << "wine matches no IP address among a certificate's alternative names";
  }
  ScopedEnv trust("SSL_CERT_FILE",
                  c.trustFile != nullptr ? FixturePath(c.trustFile).c_str() : nullptr);
  const std::string url = ServerUrl(c.server, c.host);
  EXPECT_EQ(HttpClientAccepts(url), c.accepted) << "the HTTP client";
  EXPECT_EQ(LiveConnectionAccepts(url), c.accepted) << "the live connection";
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TrustRule,
    ::testing::Values(
        // The host among the alternative names, issued by a CA of the file.
        TrustCase{"AltNameIssuedByCaInFile", "alt-names", "localhost", "ca.pem", true},
        TrustCase{"AddressInAltNames", "alt-names", "127.0.0.1", "ca.pem", true},
        TrustCase{"AddressNotInAltNames", "wrong-name", "127.0.0.1", "ca.pem", false},
        // The common name never stands in for the alternative names.
        TrustCase{"CommonNameOnly", "cn-only", "localhost", "ca.pem", false},
        TrustCase{"AltNameForAnotherHost", "wrong-name", "localhost", "ca.pem", false},
        TrustCase{"IssuedByCaNotInFile", "alt-names", "localhost", "other-ca.pem", false},
        // The file's certificates anchor chains that end in them: the server's own
        // certificate, issued by a CA that is not there, anchors nothing.
        TrustCase{"OnlyTheLeafInFile", "alt-names", "localhost", "alt-names.pem", false},
        // A self-signed server certificate is its own CA.
        TrustCase{"SelfSignedLeafInFile", "self-signed", "localhost", "self-signed.pem", true},
        TrustCase{"SelfSignedLeafNotInFile", "self-signed", "localhost", "ca.pem", false},
        // The test CA is in no system store.
        TrustCase{"SystemStore", "alt-names", "localhost", nullptr, false}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

}  // namespace
