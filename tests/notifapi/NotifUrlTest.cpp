// The server URL rules: which URLs are accepted and the WebSocket endpoint each one gives.
#include "NotifUrl.h"

#include <gtest/gtest.h>

namespace {

using qem::notif::ParseServerUrl;

struct UrlCase {
  const char* url;
  bool tls;
  const char* host;
  const char* port;
  const char* hostHeader;
  const char* target;
  bool ipLiteral;
};

TEST(NotifUrlTest, MapsSchemeHostPortAndKeepsThePrefix) {
  const UrlCase cases[] = {
      {"https://notify.example.com", true, "notify.example.com", "443", "notify.example.com",
       "/api/socket", false},
      {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/api/socket", true},
      {"HTTPS://Host:9443/omni/notification", true, "Host", "9443", "Host:9443",
       "/omni/notification/api/socket", false},
      {"http://h/prefix/", false, "h", "80", "h", "/prefix//api/socket", false},
      {"https://[::1]:4443/x", true, "::1", "4443", "[::1]:4443", "/x/api/socket", true},
      {"http://[2001:db8::7]", false, "2001:db8::7", "80", "[2001:db8::7]", "/api/socket", true},
      {"http://h:08080", false, "h", "8080", "h:08080", "/api/socket", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    const auto ep = ParseServerUrl(c.url);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(ep->tls, c.tls);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->hostHeader, c.hostHeader);
    EXPECT_EQ(ep->target, c.target);
    EXPECT_EQ(ep->hostIsIpLiteral, c.ipLiteral);
  }
}

// Each refusal says why, in words that never repeat the URL (it may carry a password).
TEST(NotifUrlTest, RefusesWhatCannotBeReachedAndSaysWhy) {
  const struct {
    const char* url;
    const char* why;  // a part of the reason
  } refused[] = {
      {"", "scheme"},
      {"ws://h", "scheme"},  // only http and https are server URLs
      {"wss://h", "scheme"},
      {"ftp://h", "scheme"},
      {"h:80", "scheme"},
      {"https://", "no host"},
      {"https://:443", "no host"},
      {"http://h:", "port"},
      {"http://h:0", "port"},
      {"http://h:65536", "port"},
      {"http://h:12a", "port"},
      {"http://h:000080", "port"},
      // No credentials in the URL: they would not be sent, and must not be shown.
      {"http://user@h", "user information"},
      {"https://user:hunter2@h:443/prefix", "user information"},
      {"https://user:hunter2@h#frag", "user information"},
      {"http://h?x=1", "query"},  // "/api/socket" would be appended to the query
      {"http://h/prefix?x=1", "query"},
      {"http://h/#frag", "fragment"},  // and to the fragment, which is never sent
      {"http://h#frag", "fragment"},
      {"http://h/a?b#c", "fragment"},
      {"http://[::1", "IPv6"},  // unclosed IPv6 literal
      {"http://[nothex]:80", "IPv6"},
      {"http://[::1]x", "IPv6"},
      {"http://h/a b", "space"},  // would break the request line
      {"http://h/a\r\nX: y", "control"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    std::string why;
    EXPECT_FALSE(ParseServerUrl(c.url, &why).has_value());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
    EXPECT_FALSE(ParseServerUrl(c.url).has_value());
  }
}

}  // namespace
