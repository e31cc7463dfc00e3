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

TEST(NotifUrlTest, RefusesWhatCannotBeReached) {
  const char* const refused[] = {
      "",
      "ws://h",  // only http and https are server URLs
      "wss://h",
      "ftp://h",
      "h:80",
      "https://",  // no host
      "https://:443",
      "http://h:",  // empty port
      "http://h:0",
      "http://h:65536",
      "http://h:12a",
      "http://user@h",  // no credentials in the URL
      "http://[::1",    // unclosed IPv6 literal
      "http://[nothex]:80",
      "http://[::1]x",
      "http://h/a b",  // would break the request line
      "http://h/a\r\nX: y",
      "http://h/#frag",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ParseServerUrl(url).has_value());
  }
}

}  // namespace
