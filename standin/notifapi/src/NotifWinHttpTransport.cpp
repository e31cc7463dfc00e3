// The WinHTTP transport (NotifWinHttp.h): one session per connection, with its proxy, its TLS
// versions and the trust anchors of SSL_CERT_FILE, read once for the connection and its
// reconnections.
#include "NotifWinHttp.h"

#include <utility>

namespace qem::notif {
namespace winhttp {
namespace {

#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
constexpr DWORD kTls13 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#else
// Headers that lack the macro still build; whether the system accepts the bit is found out in
// Prepare.
constexpr DWORD kTls13 = 0x00002000;
#endif

}  // namespace

std::string Describe(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "TCP connect failed";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "name not resolved";
    // These share one text, so the number is what tells an unknown CA from a wrong name or date.
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS certificate refused (WinHTTP error " + std::to_string(error) + ")";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection broken";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      // What a connection cut without a close frame gives.
      return "connection ended without a close frame";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "cancelled";
    default:
      return "WinHTTP error " + std::to_string(error);
  }
}

WinHttpTransport::~WinHttpTransport() {
  if (_Session != nullptr) WinHttpCloseHandle(_Session);
}

// Has to succeed before a socket opens, since Open connects on this session. The route comes
// first: the session is opened with it, and sockets later take the proxy credentials from it.
// After a failure past that point the session stays open until the destructor.
bool WinHttpTransport::Prepare(std::string& why) {
  if (!zor::proxy::ChooseWinHttpRoute(_Options.endpoint.tls ? "https" : "http",
                                      _Options.endpoint.host, _Route, why))
    return false;
  _Session = static_cast<HINTERNET>(zor::proxy::OpenWinHttpSession(L"QEMOmniNotifApi", _Route));
  if (_Session == nullptr) {
    why = "WinHTTP session not opened: " + Describe(GetLastError());
    return false;
  }
  // Set before any connection or request exists, because handles inherit the callback from their
  // parent when created. The HANDLES flag brings the closing reports on which a socket drops its
  // reference to itself and its count of loop work.
  if (WinHttpSetStatusCallback(
          _Session, &WinSocket::OnStatus,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    why = "WinHTTP callback not set";
    return false;
  }
  if (!_Options.endpoint.tls) return true;
  // TLS 1.2 or later; 1.3 where the system knows it.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | kTls13;
  // A system that does not know the 1.3 bit refuses the whole mask, hence the second try with 1.2
  // alone.
  if (!WinHttpSetOption(_Session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(_Session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  if (!_Options.caFile) return true;
  // A failed load must fail Prepare: sockets read null anchors as a sign to use the system's trust
  // store.
  _Anchors = zor::tls::FileAnchors::Load(*_Options.caFile, why);
  return _Anchors != nullptr;
}

}  // namespace winhttp

std::unique_ptr<Transport> MakeTransport(const TransportOptions& options) {
  // The transport keeps its own copy of the options; no session is opened until Prepare.
  return std::make_unique<winhttp::WinHttpTransport>(options);
}

}  // namespace qem::notif
