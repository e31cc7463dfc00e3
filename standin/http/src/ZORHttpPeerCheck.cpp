#include "ZORHttpPeerCheck.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zor_http {

int CheckPeerName(void* check, char*, char*, int, int) {
  const auto* peerCheck = static_cast<const PeerNameCheck*>(check);
  if (peerCheck == nullptr) return CURL_PREREQFUNC_ABORT;
  // The origin's TLS connection, also when a proxy carries it.
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(peerCheck->handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
      info == nullptr || info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return CURL_PREREQFUNC_ABORT;
  }
  SSL* ssl = static_cast<SSL*>(info->internals);
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  X509* peer = SSL_get1_peer_certificate(ssl);
#else
  X509* peer = SSL_get_peer_certificate(ssl);
#endif
  if (peer == nullptr) return CURL_PREREQFUNC_ABORT;
  // As browsers match: a wildcard only as a whole leftmost label.
  const unsigned int flags =
      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  const std::string& host = peerCheck->host;
  // -2: the host is no IP address, so it is a name.
  int matched = X509_check_ip_asc(peer, host.c_str(), flags);
  if (matched == -2) matched = X509_check_host(peer, host.data(), host.size(), flags, nullptr);
  X509_free(peer);
  return matched == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace zor_http
