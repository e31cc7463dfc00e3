// The WinHTTP side of ZORProxy.h: the one place that turns a proxy choice into WinHTTP's terms.
#include <windows.h>

#include <winhttp.h>

#include "ZORProxy.h"
#include "ZORWideText.h"

namespace zor::proxy {
namespace {

#ifdef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
constexpr DWORD kAutomatic = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
#else
constexpr DWORD kAutomatic = 4;  // Windows 8.1 and later; older headers do not name it
#endif

// The user's manual proxy, when there is one.
void ReadUserProxy(WinHttpRoute& route) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
  // On failure the route keeps the automatic access type that ChooseWinHttpRoute has set.
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return;
  if (user.lpszProxy != nullptr && *user.lpszProxy != L'\0') {
    route.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    route.proxy = user.lpszProxy;
    if (user.lpszProxyBypass != nullptr) route.bypass = user.lpszProxyBypass;
  }
  // WinHTTP allocates these strings and leaves freeing them to the caller; the route holds its own
  // copies by now.
  if (user.lpszAutoConfigUrl != nullptr) GlobalFree(user.lpszAutoConfigUrl);
  if (user.lpszProxy != nullptr) GlobalFree(user.lpszProxy);
  if (user.lpszProxyBypass != nullptr) GlobalFree(user.lpszProxyBypass);
}

}  // namespace

bool ChooseWinHttpRoute(std::string_view scheme, std::string_view host, WinHttpRoute& route,
                        std::string& why) {
  // Clears what an earlier call may have left, so that no old proxy, bypass list or credentials
  // survive. Automatic access then stands unless a case below or ReadUserProxy replaces it.
  route = WinHttpRoute{};
  route.access = kAutomatic;
  const Choice choice = ChooseProxy(scheme, host);
  switch (choice.kind) {
    case Choice::Kind::Invalid:
      why = choice.variable + " is not a proxy URL";
      return false;
    case Choice::Kind::Direct:
      route.access = WINHTTP_ACCESS_TYPE_NO_PROXY;
      return true;
    case Choice::Kind::Proxy: {
      if (choice.server.scheme != "http") {
        why = choice.variable + " names a proxy that WinHTTP cannot use";
        return false;
      }
      // No scheme: WinHTTP refuses "http://host:port" as a proxy name.
      const bool ipv6 = choice.server.host.find(':') != std::string::npos;
      route.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      // The stored host has no brackets; an IPv6 literal gets them back so that the port's colon
      // stands apart: "::1" with port 1080 becomes "[::1]:1080".
      route.proxy =
          zor::text::WideFromUtf8((ipv6 ? "[" + choice.server.host + "]" : choice.server.host) +
                                  ":" + std::to_string(choice.server.port));
      route.user = zor::text::WideFromUtf8(choice.server.user);
      route.password = zor::text::WideFromUtf8(choice.server.password);
      return true;
    }
    case Choice::Kind::NotSet:
      break;
  }
  // Reached only for NotSet, so the user's settings never override a decision from the
  // environment.
  ReadUserProxy(route);
  return true;
}

void* OpenWinHttpSession(const wchar_t* agent, const WinHttpRoute& route) {
  const bool named = route.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  // WinHTTP takes a proxy name and bypass list only with named access; for the other types both
  // must be null.
  HINTERNET session =
      WinHttpOpen(agent, route.access, named ? route.proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                  named && !route.bypass.empty() ? route.bypass.c_str() : WINHTTP_NO_PROXY_BYPASS,
                  WINHTTP_FLAG_ASYNC);
  // Only automatic access gets a second try; a failure with a named proxy or direct access returns
  // null, not a session on another route.
  if (session == nullptr && route.access == kAutomatic) {
    session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  return session;
}

}  // namespace zor::proxy
