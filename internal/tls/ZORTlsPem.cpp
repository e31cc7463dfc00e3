#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

#include "ZORTlsParts.h"
#include "ZORWideText.h"

namespace zor::tls {

HCERTSTORE LoadPemCertificates(const std::string& path, std::string& why) {
  // The path is UTF-8; the CRT's narrow functions would read it in the ANSI code page.
  std::FILE* file = _wfopen(zor::text::WideFromUtf8(path).c_str(), L"rb");
  if (file == nullptr) {
    why = "SSL_CERT_FILE cannot be read";
    return nullptr;
  }
  std::string pem;
  char chunk[16384];
  for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    pem.append(chunk, read);
  }
  std::fclose(file);

  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) {
    why = "no certificate store";
    return nullptr;
  }
  // Each block on its own: text between blocks (a bundle's comments) and blocks of other kinds
  // are passed over, and one damaged block does not cost the others.
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const DWORD blockSize = static_cast<DWORD>(end + kEnd.size() - at);
    DWORD derSize = 0;
    if (CryptStringToBinaryA(pem.data() + at, blockSize, CRYPT_STRING_BASE64HEADER, nullptr,
                             &derSize, nullptr, nullptr)) {
      std::vector<BYTE> der(derSize);
      if (CryptStringToBinaryA(pem.data() + at, blockSize, CRYPT_STRING_BASE64HEADER, der.data(),
                               &derSize, nullptr, nullptr) &&
          CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derSize,
                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
        ++added;
      }
    }
    at = end + kEnd.size();
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    why = "SSL_CERT_FILE holds no certificate";
    return nullptr;
  }
  return store;
}

}  // namespace zor::tls
