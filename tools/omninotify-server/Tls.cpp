// The server's TLS context, from the certificate files its options name.
#include <exception>

#include "SocketTypes.h"

namespace zor::devserver::sockets {

#if ZOR_DEVSERVER_TLS
// The Asio calls used here throw on failure, and the catch turns that into false plus *why. A
// failure after emplace leaves `context` engaged, so go by the return value.
bool LoadTls(std::optional<TlsContext>& context, const ServerOptions& options, std::string* why) {
  try {
    context.emplace(ssl::context::tls_server);
    // tls_server negotiates the version; these exclusions leave TLS 1.2 as the lowest.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    context->use_certificate_chain_file(options.certFile);
    // Loaded after the certificate, so OpenSSL rejects a key that does not match it.
    context->use_private_key_file(options.keyFile, ssl::context::pem);
    return true;
  } catch (const std::exception& e) {
    *why = std::string("certificate or key not loaded: ") + e.what();
    return false;
  }
}
#else
bool LoadTls(std::optional<TlsContext>&, const ServerOptions&, std::string* why) {
  *why = "this build serves no TLS (built without OpenSSL)";
  return false;
}
#endif

}  // namespace zor::devserver::sockets
