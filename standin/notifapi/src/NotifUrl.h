// From the server URL that the module passes to Connect to the WebSocket endpoint.
//
// "https://host[:port][/prefix]" becomes "wss://host[:port][/prefix]/api/socket" and "http://"
// likewise "ws://": the WebSocket path is the URL's path with "/api/socket" appended directly,
// so that a server mounted under a prefix (on-premise installations) is reached the same way as
// one at the root (cloud).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qem::notif {

struct SocketEndpoint {
  bool tls = false;
  std::string host;        // name or IP literal, IPv6 without brackets
  std::string port;        // decimal, the scheme's default when the URL gives none
  std::string hostHeader;  // authority as the URL gives it, for the Host header
  std::string target;      // request target: prefix + "/api/socket"
  bool hostIsIpLiteral = false;
};

// Empty when the URL has another scheme, no host, a bad port, user information
// ("user:password@"; credentials are never sent), a query or a fragment (they would cut the
// path short or end up inside the request target), or characters that cannot go into a request
// line. Then `why`, when given, says which in a few words that never repeat the URL's text, so
// that they can be logged without showing a password.
std::optional<SocketEndpoint> ParseServerUrl(std::string_view url, std::string* why = nullptr);

}  // namespace qem::notif
