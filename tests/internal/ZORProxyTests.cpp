// The proxy rule that stands in for libcurl's where no libcurl is.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "ZORProxy.h"

namespace {

using zor::proxy::Choice;
using zor::proxy::ChooseProxy;
using Kind = zor::proxy::Choice::Kind;

zor::proxy::Lookup From(const std::map<std::string, std::string>& variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ZORProxy, NoProxyListMatchesAsLibcurlDoes) {
  const struct {
    const char* host;
    const char* list;
    bool matches;
  } cases[] = {
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"notexample.com", "example.com", false},
      {"EXAMPLE.com.", "example.COM.", true},
      {"example.com", "other.org, example.com", true},
      {"example.com", "other.org,,\texample.com ", true},
      {"example.com", "other.org", false},
      {"example.com", "*", true},
      {"example.com", "*.example.com", false},  // no wildcards: "*" alone means every host
      {"example.com", "", false},
      {"localhost", "localhost:8080", false},  // ports play no part, so this names no host
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/24", true},
      {"10.1.3.3", "10.1.2.0/24", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "1.2.3", false},
      {"127.0.0.1", "localhost", false},  // addresses are not resolved
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zor::proxy::NoProxyMatches(c.host, c.list), c.matches)
        << "host " << c.host << ", list \"" << c.list << "\"";
  }
}

TEST(ZORProxy, VariableForTheSchemeThenTheGeneralOne) {
  const struct {
    const char* scheme;
    std::map<std::string, std::string> variables;
    Kind kind;
    const char* variable;
    const char* host;
  } cases[] = {
      {"http", {}, Kind::NotSet, "", ""},
      {"http", {{"http_proxy", "p1:3128"}}, Kind::Proxy, "http_proxy", "p1"},
      // HTTP_PROXY may come from a request header in a CGI program: never read.
      {"http", {{"HTTP_PROXY", "p1:3128"}}, Kind::NotSet, "", ""},
      {"http", {{"https_proxy", "p1:3128"}}, Kind::NotSet, "", ""},
      {"https",
       {{"https_proxy", "p1:3128"}, {"HTTPS_PROXY", "p2:3128"}},
       Kind::Proxy,
       "https_proxy",
       "p1"},
      {"https", {{"HTTPS_PROXY", "p2:3128"}}, Kind::Proxy, "HTTPS_PROXY", "p2"},
      {"https", {{"http_proxy", "p1:3128"}}, Kind::NotSet, "", ""},
      {"https", {{"ALL_PROXY", "p3:3128"}}, Kind::Proxy, "ALL_PROXY", "p3"},
      {"http",
       {{"all_proxy", "p3:3128"}, {"ALL_PROXY", "p4:3128"}},
       Kind::Proxy,
       "all_proxy",
       "p3"},
      // Set but empty counts as unset.
      {"https", {{"https_proxy", ""}, {"all_proxy", "p3:3128"}}, Kind::Proxy, "all_proxy", "p3"},
      {"http",
       {{"http_proxy", "p1:3128"}, {"no_proxy", "example.com"}},
       Kind::Direct,
       "no_proxy",
       ""},
      {"http", {{"http_proxy", "p1:3128"}, {"NO_PROXY", "*"}}, Kind::Direct, "NO_PROXY", ""},
      {"http",
       {{"http_proxy", "p1:3128"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       Kind::Direct,
       "NO_PROXY",
       ""},
      // no_proxy wins over NO_PROXY.
      {"http",
       {{"http_proxy", "p1:3128"}, {"no_proxy", "other.org"}, {"NO_PROXY", "*"}},
       Kind::Proxy,
       "http_proxy",
       "p1"},
      {"http", {{"no_proxy", "*"}}, Kind::NotSet, "", ""},
      {"http", {{"http_proxy", "ftp://p1:21"}}, Kind::Invalid, "http_proxy", ""},
      {"http", {{"http_proxy", "http://:3128"}}, Kind::Invalid, "http_proxy", ""},
  };
  for (const auto& c : cases) {
    const Choice choice = ChooseProxy(c.scheme, "www.example.com", From(c.variables));
    SCOPED_TRACE(std::string(c.scheme) + " via " + c.variable);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.variable, c.variable);
    if (c.kind == Kind::Proxy) {
      EXPECT_EQ(choice.server.host, c.host);
    }
  }
}

TEST(ZORProxy, ProxyUrlsAreReadWithLibcurlsDefaults) {
  const struct {
    const char* value;
    const char* scheme;
    const char* host;
    unsigned port;
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy.example:3128", "http", "proxy.example", 3128, "", ""},
      {"proxy.example", "http", "proxy.example", 1080, "", ""},
      {"HTTP://proxy.example:8080/", "http", "proxy.example", 8080, "", ""},
      {"https://proxy.example", "https", "proxy.example", 443, "", ""},
      {"socks5h://proxy.example:9050", "socks5h", "proxy.example", 9050, "", ""},
      {"http://a%40b:p%3Ass@proxy.example:3128", "http", "proxy.example", 3128, "a@b", "p:ss"},
      {"http://[::1]:3128", "http", "::1", 3128, "", ""},
      {"127.0.0.1:3128/path", "http", "127.0.0.1", 3128, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<zor::proxy::ProxyServer> server = zor::proxy::ParseProxyUrl(c.value);
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->scheme, c.scheme);
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(server->user, c.user);
    EXPECT_EQ(server->password, c.password);
  }
  for (const char* refused : {"", "http://", "gopher://p:70", "p:0", "p:70000", "p:31x", "[::1"}) {
    EXPECT_FALSE(zor::proxy::ParseProxyUrl(refused).has_value()) << refused;
  }
}

}  // namespace
