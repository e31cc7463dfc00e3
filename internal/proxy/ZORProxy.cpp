/*
 * Picks the proxy for a request from environment variables, read through a lookup function, so the
 * same rules run on the live environment or on values a caller makes up. ChooseProxy finds the
 * variable for the scheme, then tests the host against the no_proxy list, and parses the proxy URL
 * last. A host on the list therefore goes direct even when that URL is malformed. The functions
 * share no mutable state and hand their findings on as return values, or through the name that
 * FirstSet fills in.
 */
#include "ZORProxy.h"

#include <cstdint>

#include "ZORAscii.h"
#include "ZORSettings.h"

namespace zor::proxy {
namespace {

using zor::text::AsciiLower;
using zor::text::EqualsNoCase;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A dotted-quad IPv4 address, strictly four decimal parts of 0 to 255.
std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked after each digit, so the value cannot overflow. The digit count also stops padded
      // parts such as 0001, while 010 passes and is read as decimal 10.
      if (++digits > 3 || value > 255) return std::nullopt;
      ++i;
    }
    address = (address << 8) | value;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

bool Ipv4EntryMatches(std::uint32_t host, std::string_view entry) {
  std::string_view address = entry;
  unsigned bits = 32;
  const std::size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    // As atoi reads it: leading digits, anything else ends the number; 0 means the whole.
    unsigned value = 0;
    for (std::size_t i = slash + 1; i < entry.size() && entry[i] >= '0' && entry[i] <= '9'; ++i) {
      value = value * 10 + static_cast<unsigned>(entry[i] - '0');
      if (value > 32) return false;
    }
    bits = value == 0 ? 32 : value;
  }
  const std::optional<std::uint32_t> network = ParseIpv4(address);
  if (!network) return false;
  const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return (host & mask) == (*network & mask);
}

bool NameEntryMatches(std::string_view name, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == name.size()) return EqualsNoCase(entry, name);
  if (entry.size() > name.size()) return false;
  const std::size_t start = name.size() - entry.size();
  return name[start - 1] == '.' && EqualsNoCase(name.substr(start), entry);
}

std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = AsciiLower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // %41 becomes A; a percent sign without two hex digits after it, as in 50%, is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// As libcurl reads a variable: one that is set but empty counts as unset.
std::optional<std::string> Value(const Lookup& lookup, const char* name) {
  std::optional<std::string> value = lookup(name);
  if (value && value->empty()) value.reset();
  return value;
}

// The first of the two names that holds a value, and that name.
std::optional<std::string> FirstSet(const Lookup& lookup, const char* first, const char* second,
                                    std::string& name) {
  for (const char* candidate : {first, second}) {
    // Null stands for no second name, which is how the http lookup leaves out the upper-case
    // variable.
    if (candidate == nullptr) continue;
    if (std::optional<std::string> value = Value(lookup, candidate)) {
      // Written only on success, so the caller's string is untouched when neither name holds a
      // value.
      name = candidate;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

bool NoProxyMatches(std::string_view host, std::string_view list) {
  if (list.empty() || host.empty()) return false;
  if (list == "*") return true;
  // The host's form decides how entries are read: an IPv4 host is compared as a number, so no name
  // entry can match it, and other hosts are compared as text.
  const std::optional<std::uint32_t> ipv4 = ParseIpv4(host);
  std::string_view name = host;
  if (!ipv4 && name.back() == '.') name.remove_suffix(1);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (IsBlank(list[i]) || list[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < list.size() && !IsBlank(list[i]) && list[i] != ',') ++i;
    const std::string_view entry = list.substr(start, i - start);
    // Separators at the end of the list leave an empty entry, and the loop then ends.
    if (entry.empty()) continue;
    if (ipv4 ? Ipv4EntryMatches(*ipv4, entry) : NameEntryMatches(name, entry)) return true;
  }
  return false;
}

std::optional<ProxyServer> ParseProxyUrl(std::string_view value) {
  ProxyServer server;
  std::string_view rest = value;
  const std::size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    for (char c : rest.substr(0, schemeEnd)) server.scheme.push_back(AsciiLower(c));
    rest.remove_prefix(schemeEnd + 3);
    static const char* const kSchemes[] = {"http",    "https",  "socks4",
                                           "socks4a", "socks5", "socks5h"};
    bool known = false;
    for (const char* scheme : kSchemes) known = known || server.scheme == scheme;
    if (!known) return std::nullopt;
  } else {
    server.scheme = "http";
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user information, so a password may hold a raw one; a raw slash, question
  // mark or hash has already cut the authority short.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon splits user from password, before decoding, so %3A can put a colon in the
    // user name. Without a colon the whole text is the user.
    const std::size_t colon = userinfo.find(':');
    server.user = PercentDecoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos)
      server.password = PercentDecoded(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    // Brackets keep the colons of an IPv6 literal apart from the port's: [::1]:3128 gives host ::1
    // and port 3128.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    server.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    server.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (server.host.empty()) return std::nullopt;
  // A bare trailing colon, as in proxy:, also lands here and takes the default port.
  if (portText.empty()) {
    server.port = server.scheme == "https" ? 443 : 1080;
  } else {
    unsigned port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Tested per digit, before the number could overflow.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    server.port = port;
  }
  return server;
}

Choice ChooseProxy(std::string_view scheme, std::string_view host, const Lookup& lookup) {
  Choice choice;
  std::optional<std::string> value =
      scheme == "https" ? FirstSet(lookup, "https_proxy", "HTTPS_PROXY", choice.variable)
                        : FirstSet(lookup, "http_proxy", nullptr, choice.variable);
  if (!value) value = FirstSet(lookup, "all_proxy", "ALL_PROXY", choice.variable);
  if (!value) return choice;

  // Kept apart from choice.variable, which must go on naming the proxy variable when the list does
  // not match the host.
  std::string noProxyName;
  const std::optional<std::string> noProxy = FirstSet(lookup, "no_proxy", "NO_PROXY", noProxyName);
  if (noProxy && NoProxyMatches(host, *noProxy)) {
    choice.kind = Choice::Kind::Direct;
    choice.variable = noProxyName;
    return choice;
  }
  std::optional<ProxyServer> server = ParseProxyUrl(*value);
  if (!server) {
    // choice.variable still names the variable whose value failed to parse, so the caller can
    // report it.
    choice.kind = Choice::Kind::Invalid;
    return choice;
  }
  choice.kind = Choice::Kind::Proxy;
  choice.server = std::move(*server);
  return choice;
}

Choice ChooseProxy(std::string_view scheme, std::string_view host) {
  return ChooseProxy(scheme, host,
                     [](const char* name) { return zor::settings::EnvironmentValue(name); });
}

}  // namespace zor::proxy
