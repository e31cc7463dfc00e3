// winsock2.h before windows.h (through ZORTlsParts.h), which would otherwise pull in winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ZORAscii.h"
#include "ZORTlsParts.h"

namespace zor::tls {
namespace {

// A DNS entry against a host name, as browsers match: a wildcard only as the whole leftmost
// label, standing for exactly one label, and never for a label of a public suffix alone
// ("*.com").
bool DnsEntryMatches(const wchar_t* entry, std::string_view host) {
  if (entry == nullptr) return false;
  std::string pattern;
  for (const wchar_t* p = entry; *p != L'\0'; ++p) {
    if (*p > 0x7F) return false;  // names in certificates are ASCII (IDNs in their A-label form)
    pattern.push_back(static_cast<char>(*p));
  }
  if (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
    const std::string_view suffix = std::string_view(pattern).substr(1);  // ".example.com"
    if (suffix.find('.', 1) == std::string_view::npos) return false;      // not "*.com"
    const std::size_t firstDot = host.find('.');
    if (firstDot == 0 || firstDot == std::string_view::npos) return false;
    return zor::text::EqualsNoCase(host.substr(firstDot), suffix);
  }
  if (pattern.find('*') != std::string::npos) return false;
  return zor::text::EqualsNoCase(pattern, host);
}

// The host as an IP address (4 or 16 bytes), or 0 when it is a name.
std::size_t AddressOf(const std::string& host, unsigned char (&address)[16]) {
  static std::once_flag winsock;
  std::call_once(winsock, [] {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);  // for inet_pton; never cleaned up, as it is cheap
  });
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return 4;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) return 16;
  return 0;
}

}  // namespace

bool HostInAltNames(PCCERT_CONTEXT certificate, const std::string& host, std::string& why) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) {
    why = "no subject alternative name";
    return false;
  }
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    why = "subject alternative names not readable";
    return false;
  }
  unsigned char address[16];
  const std::size_t addressSize = AddressOf(host, address);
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
  if (!matched) why = "issued for another name";
  return matched;
}

}  // namespace zor::tls
