#include "NotifUrl.h"

#include "NotifAddress.h"

#include "ZORAscii.h"

namespace qem::notif {
std::optional<SocketEndpoint> ParseServerUrl(std::string_view url, std::string* why) {
  const auto refuse = [why](const char* reason) -> std::optional<SocketEndpoint> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  SocketEndpoint ep;
  std::string_view rest;
  if (zor::text::StartsWithNoCase(url, "https://")) {
    ep.tls = true;
    rest = url.substr(8);
  } else if (zor::text::StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return refuse("the scheme is not http or https");
  }
  // Nothing that would break the request line or the Host header.
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return refuse("it holds a space or a control character");
  }

  const std::size_t pathStart = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path =
      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  // Checked first: the rest of the authority may be a password.
  if (authority.find('@') != std::string_view::npos) {
    return refuse("it holds user information (user:password@), which is never sent");
  }
  // "/api/socket" goes at the end of the path; after a query or a fragment it would not be
  // part of the path at all.
  if (path.find('#') != std::string_view::npos) return refuse("it has a fragment (#)");
  if (path.find('?') != std::string_view::npos) return refuse("it has a query (?)");

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("its IPv6 address has no closing ]");
    ep.host = std::string(authority.substr(1, close - 1));
    if (!IsIpv6Literal(ep.host)) return refuse("its IPv6 address is not valid");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("something follows its IPv6 address");
      portText = after.substr(1);
      if (portText.empty()) return refuse("its port is empty");
    }
    ep.hostIsIpLiteral = true;
  } else {
    const std::size_t colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return refuse("its port is empty");
    }
    if (ep.host.find_first_of("[]") != std::string::npos) return refuse("its host is not valid");
    ep.hostIsIpLiteral = IsIpv4Literal(ep.host);
  }
  if (ep.host.empty()) return refuse("it has no host");

  if (portText.empty()) {
    ep.port = ep.tls ? "443" : "80";
  } else {
    if (portText.size() > 5) return refuse("its port is not 1 to 65535");
    unsigned long port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return refuse("its port is not 1 to 65535");
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return refuse("its port is not 1 to 65535");
    ep.port = std::to_string(port);
  }

  ep.hostHeader = std::string(authority);
  ep.target = std::string(path) + "/api/socket";
  if (ep.target.front() != '/') ep.target.insert(0, "/");
  return ep;
}

}  // namespace qem::notif
