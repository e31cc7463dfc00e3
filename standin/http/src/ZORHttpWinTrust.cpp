#include "ZORHttpWinTrust.h"

#include <winsock2.h>

#include <winhttp.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "ZORWideText.h"

namespace zor_http {
namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A DNS entry of the certificate against a host name: as browsers match, a wildcard only as a
// whole leftmost label, standing for exactly one label.
bool DnsEntryMatches(const wchar_t* entry, std::string_view host) {
  if (entry == nullptr) return false;
  std::string pattern;
  for (const wchar_t* p = entry; *p != L'\0'; ++p) {
    if (*p > 0x7F) return false;  // names in certificates are ASCII (IDNs in their A-label form)
    pattern.push_back(static_cast<char>(*p));
  }
  if (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
    const std::string_view suffix = std::string_view(pattern).substr(1);  // ".example.com"
    if (suffix.find('.', 1) == std::string_view::npos) return false;      // not "*.com"
    const std::size_t firstDot = host.find('.');
    if (firstDot == 0 || firstDot == std::string_view::npos) return false;
    return SameName(host.substr(firstDot), suffix);
  }
  if (pattern.find('*') != std::string::npos) return false;
  return SameName(pattern, host);
}

bool NameMatches(PCCERT_CONTEXT certificate, const std::string& host) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  unsigned char address[16];
  std::size_t addressSize = 0;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) {
    addressSize = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    addressSize = 16;
  }
  bool matched = false;
  for (DWORD i = 0; i < names->cAltEntry && !matched; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (addressSize != 0) {
      matched = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == addressSize &&
                std::memcmp(entry.IPAddress.pbData, address, addressSize) == 0;
    } else {
      matched = entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME &&
                DnsEntryMatches(entry.pwszDNSName, host);
    }
  }
  LocalFree(names);
  return matched;
}

// The certificates of a PEM file in a new memory store; null when the file cannot be read or
// holds none.
HCERTSTORE LoadAnchors(const std::string& path) {
  FILE* file = _wfopen(zor::text::WideFromUtf8(path).c_str(), L"rb");
  if (file == nullptr) return nullptr;
  std::string pem;
  char chunk[16384];
  for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    pem.append(chunk, read);
  }
  std::fclose(file);

  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) return nullptr;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::size_t blockSize = end + kEnd.size() - at;
    DWORD derSize = 0;
    if (CryptStringToBinaryA(pem.data() + at, static_cast<DWORD>(blockSize),
                             CRYPT_STRING_BASE64HEADER, nullptr, &derSize, nullptr, nullptr)) {
      std::vector<BYTE> der(derSize);
      if (CryptStringToBinaryA(pem.data() + at, static_cast<DWORD>(blockSize),
                               CRYPT_STRING_BASE64HEADER, der.data(), &derSize, nullptr, nullptr) &&
          CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derSize,
                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
        ++added;
      }
    }
    at = end + kEnd.size();
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

bool ChainTrusted(PCCERT_CONTEXT certificate, HCERTCHAINENGINE engine, const std::string& host) {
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
    return false;
  }
  std::wstring wideHost = zor::text::WideFromUtf8(host);
  HTTPSPolicyCallbackData ssl = {};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The names are ours to check (NameMatches): the policy's reading of IP addresses and its
  // fallback to the common name differ between Windows versions.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  ssl.pwszServerName = wideHost.data();
  CERT_CHAIN_POLICY_PARA policyPara = {};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;
  // The policy alone is not enough: some implementations pass a chain that ends short of any
  // anchor, which only the chain's own status tells.
  const bool trusted =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &status) &&
      status.dwError == 0 && chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
  CertFreeCertificateChain(chain);
  return trusted;
}

}  // namespace

bool ServerCertificateTrusted(PCCERT_CONTEXT certificate, const std::string& host,
                              const std::optional<std::string>& caFile) {
  if (certificate == nullptr || !NameMatches(certificate, host)) return false;
  if (!caFile) return ChainTrusted(certificate, nullptr, host);

  HCERTSTORE anchors = LoadAnchors(*caFile);
  if (anchors == nullptr) return false;
  CERT_CHAIN_ENGINE_CONFIG config = {};
  // Older chain engines refuse the structure's full size; this one ends with the exclusive
  // root store and the trusted-people store after it (headers name that one differently, and
  // not every one declares dwExclusiveFlags), and the exclusive root is all that is set.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot) + 2 * sizeof(HCERTSTORE);
  config.hExclusiveRoot = anchors;
  HCERTCHAINENGINE engine = nullptr;
  bool trusted = false;
  if (CertCreateCertificateChainEngine(&config, &engine)) {
    trusted = ChainTrusted(certificate, engine, host);
    CertFreeCertificateChainEngine(engine);
  }
  CertCloseStore(anchors, 0);
  return trusted;
}

}  // namespace zor_http
