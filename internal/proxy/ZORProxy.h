// The proxy that the environment names for a request, chosen by the rules libcurl applies on
// Linux, so that a backend without libcurl (WinHTTP) sends through the same proxy:
//
// - `no_proxy` (else `NO_PROXY`): "*" sends every request directly; otherwise a list of names
//   and addresses separated by commas or blanks. A name matches the host and every host below
//   it ("example.com" and ".example.com" both match "example.com" and "www.example.com", not
//   "notexample.com"), without case, a trailing dot ignored; an IPv4 entry matches the address
//   or, with "/bits", the network. Ports play no part.
// - For http: `http_proxy` only (never `HTTP_PROXY`, which a CGI server sets from a request's
//   "Proxy:" header); for https: `https_proxy`, else `HTTPS_PROXY`. When neither applies:
//   `all_proxy`, else `ALL_PROXY`. A variable that is set but empty counts as unset. (Where the
//   environment's names ignore case, as on Windows, `HTTP_PROXY` is `http_proxy`.)
// - The value is "[scheme://][user[:password]@]host[:port][/...]"; without a scheme the proxy
//   speaks http; without a port it is 1080 (443 for an https proxy).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zor::proxy {

struct ProxyServer {
  std::string scheme;  // lower case: http, https, socks4, socks4a, socks5 or socks5h
  std::string host;    // without the brackets of an IPv6 literal
  unsigned port = 0;
  std::string user;  // percent-decoded; empty without user information
  std::string password;
};

struct Choice {
  enum class Kind {
    NotSet,   // no proxy variable applies: the system's own proxy settings decide
    Direct,   // a proxy variable applies, but no_proxy names this host
    Proxy,    // through `server`
    Invalid,  // the variable's value is no proxy URL: the request must fail, not go direct
  };
  Kind kind = Kind::NotSet;
  ProxyServer server;
  std::string variable;  // the variable that decided, empty for NotSet
};

// Looks a variable up: nullopt when unset, "" when set but empty.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// `scheme` is "http" or "https" (lower case); `host` as the URL names it, without brackets.
Choice ChooseProxy(std::string_view scheme, std::string_view host, const Lookup& lookup);
// The same with the process environment (zor::settings::EnvironmentValue).
Choice ChooseProxy(std::string_view scheme, std::string_view host);

// True when the `no_proxy` list `list` holds `host` (the first rule above).
bool NoProxyMatches(std::string_view host, std::string_view list);

// Reads a proxy variable's value; nullopt when it is no proxy URL.
std::optional<ProxyServer> ParseProxyUrl(std::string_view value);

// Windows only (ZORProxyWindows.cpp): how WinHTTP reaches a server.
struct WinHttpRoute {
  unsigned long access = 0;  // the WINHTTP_ACCESS_TYPE_* for WinHttpOpen
  std::wstring proxy;        // "host:port" of a named proxy, else empty
  std::wstring bypass;       // a named proxy's bypass list, else empty
  std::wstring user;         // the proxy's credentials from the environment's proxy URL
  std::wstring password;
};

// The route to `host` for `scheme` ("http" or "https"): the environment's proxy variables by
// the rules above when one applies (http proxies only: WinHTTP speaks to no other kind), else
// the user's manual proxy with its bypass list (Internet settings), else WinHTTP's automatic
// configuration. False, with the reason in `why`, when the environment names a proxy that
// cannot be used: going direct instead would bypass what the user asked for.
bool ChooseWinHttpRoute(std::string_view scheme, std::string_view host, WinHttpRoute& route,
                        std::string& why);

// WinHttpOpen in asynchronous mode on `route`; an HINTERNET, null on failure (GetLastError).
// Where the system knows no automatic configuration (before Windows 8.1) it opens on
// WinHTTP's default configuration instead.
void* OpenWinHttpSession(const wchar_t* agent, const WinHttpRoute& route);

}  // namespace zor::proxy
