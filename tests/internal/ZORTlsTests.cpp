// The name rule of the Windows certificate check (ZORTlsTrust.h): the host against the
// subject alternative names only. Certificates made once with openssl; only their names are
// read here, so their dates and signatures play no part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZORTlsParts.h"

namespace {

// subjectAltName DNS:*.example.test, DNS:f*o.other.test, DNS:*.test, DNS:Exact.Example.Org.,
// IP:::1, IP:127.0.0.3, DNS:127.0.0.2; CN=exact.example.org
constexpr const char* kManyNames = R"(-----BEGIN CERTIFICATE-----
MIIB+jCCAZ+gAwIBAgIUEwNSCmwAzmH/b4U7ATH+TV0O3pAwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRZXhhY3QuZXhhbXBsZS5vcmcwHhcNMjcwMTAyMjAzNjQ2WhcN
MjcwMTAzMjAzNjQ2WjAcMRowGAYDVQQDDBFleGFjdC5leGFtcGxlLm9yZzBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABHfD4/KpPkjNwqshL9hBH4EdFyOE1ZtR2tVn
Ojlx8XDV2sk9S+OUFyjp26wLC4iCDl6VVAHpnUIoxACQ8NOzUB2jgb4wgbswHQYD
VR0OBBYEFJG9ggZZuR5XGtlxbtSVAMqeyw9qMB8GA1UdIwQYMBaAFJG9ggZZuR5X
GtlxbtSVAMqeyw9qMA8GA1UdEwEB/wQFMAMBAf8waAYDVR0RBGEwX4IOKi5leGFt
cGxlLnRlc3SCDmYqby5vdGhlci50ZXN0ggYqLnRlc3SCEkV4YWN0LkV4YW1wbGUu
T3JnLocQAAAAAAAAAAAAAAAAAAAAAYcEfwAAA4IJMTI3LjAuMC4yMAoGCCqGSM49
BAMCA0kAMEYCIQDca5uYi9Jg3Eai5qNzCo9/Evs83/EGJDaPmn7S+e5K1QIhAKVa
yjWYa1hine7/FniWz3VjcXRZq1Uf4UCAhPT0WOVB
-----END CERTIFICATE-----
)";

// CN=exact.example.org and no subjectAltName.
constexpr const char* kCommonNameOnly = R"(-----BEGIN CERTIFICATE-----
MIIBjDCCATOgAwIBAgIUXzooYLpQlQeY7smp1ttX9IDtwNUwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRZXhhY3QuZXhhbXBsZS5vcmcwHhcNMjcwMTAyMjAzNjQ2WhcN
MjcwMTAzMjAzNjQ2WjAcMRowGAYDVQQDDBFleGFjdC5leGFtcGxlLm9yZzBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABIwIetR2CxF0twoYCz6WSCF9ufuRitHWCM9q
KM0p35wkVCUbkcI7Lxegk1y+XECFiH4rmg2FiwmDvRv+ei8c7C6jUzBRMB0GA1Ud
DgQWBBROZv7QxGCtqX7wFJbQDmrCb9XJBjAfBgNVHSMEGDAWgBROZv7QxGCtqX7w
FJbQDmrCb9XJBjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIE0f
oN79/G3c7IVSzIAY4Hj12Y6sEYjCqgiLfGo5SESqAiBopC8ziLw7XKaZQKcSSsSg
gcLwwRBaTf3hcGpP9FflOA==
-----END CERTIFICATE-----
)";

struct Certificate {
  explicit Certificate(const char* pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      return;
    }
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                             nullptr)) {
      context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    }
  }
  ~Certificate() {
    if (context != nullptr) CertFreeCertificateContext(context);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  PCCERT_CONTEXT context = nullptr;
};

TEST(ZORTlsNames, HostIsMatchedAgainstTheAlternativeNamesAsBrowsersDo) {
  const Certificate many(kManyNames);
  ASSERT_NE(many.context, nullptr);
  const struct {
    const char* host;
    bool matches;
  } cases[] = {
      {"a.example.test", true},
      {"A.Example.TEST", true},      // names ignore case
      {"example.test", false},       // a wildcard stands for one label, never none
      {"a.b.example.test", false},   // nor for two
      {"foo.other.test", false},     // only as the whole leftmost label
      {"a.test", false},             // nor right under the top level
      {"exact.example.org", true},   // the entry's trailing dot does not count
      {"exact.example.org.", true},  // nor the host's
      {"other.example.org", false},
      {"::1", true},  // an IP address against the IP entries
      {"::2", false},
      {"127.0.0.3", true},
      {"127.0.0.2", false},  // a DNS entry that reads as an address is no IP entry
      {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string why;
    EXPECT_EQ(zor::tls::HostInAltNames(many.context, c.host, why), c.matches);
    EXPECT_EQ(why.empty(), c.matches);
  }
}

TEST(ZORTlsNames, TheCommonNameNeverCounts) {
  const Certificate commonNameOnly(kCommonNameOnly);
  ASSERT_NE(commonNameOnly.context, nullptr);
  std::string why;
  EXPECT_FALSE(zor::tls::HostInAltNames(commonNameOnly.context, "exact.example.org", why));
  EXPECT_EQ(why, "no subject alternative name");
}

}  // namespace
