// The notification library's live connection through an HTTP proxy (CONNECT tunnel), against
// the development server and a test proxy, both in-process: ws and wss through the tunnel with
// the server's certificate checked inside it, which variables choose the proxy, credentials,
// and proxies that refuse, hang or cannot be used. The diagnostics log runs at debug level in
// this whole program, so that a test can show what it never contains.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DevServer.h"
#include "TestEnvironment.h"
#include "Wait.h"
#include "connect_test_proxy.h"
#include "notifapi/QEMOmniNotifApi.h"
#include "test_pki.h"

#include "NotifClient.h"
#include "NotifRecorder.h"

namespace {

using namespace std::chrono_literals;
using zor::devserver::DevServer;
using zor::devserver::PublishRequest;
using zor::devserver::ServerOptions;
using zor_test::ConnectTestProxy;

using zor_test::kWait;

// The level is read once per process, at the library's first log line: set before any test.
class DebugLog : public testing::Environment {
 public:
  void SetUp() override { zor_test::SetEnvironment("QEM_NOTIF_LOG", "debug"); }
};
testing::Environment* const kDebugLog = testing::AddGlobalTestEnvironment(new DebugLog);

// Standard error goes to a file while the object lives; the library's log lines land there.
class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    _File = std::tmpfile();
    _Saved = dup(STDERR_FILENO);
    if (_File == nullptr || _Saved < 0 || dup2(fileno(_File), STDERR_FILENO) < 0) {
      ADD_FAILURE() << "standard error not captured";
    }
  }
  ~LogCapture() {
    std::fflush(stderr);
    if (_Saved >= 0) {
      dup2(_Saved, STDERR_FILENO);
      close(_Saved);
    }
    // Shown with the test's output, for a failure's sake.
    std::fputs(Text().c_str(), stderr);
    if (_File != nullptr) std::fclose(_File);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::fflush(stderr);
    std::string text;
    if (_File == nullptr) return text;
    char buffer[4096];
    for (ssize_t n, at = 0; (n = pread(fileno(_File), buffer, sizeof buffer, at)) > 0; at += n) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  std::FILE* _File = nullptr;
  int _Saved = -1;
};

// Every proxy variable unset, whatever the machine has, then the test's own.
class ProxyEnv : public zor_test::ScopedEnvironment {
 public:
  ProxyEnv(std::initializer_list<std::pair<const char*, std::string>> values = {}) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      Unset(name);
    }
    for (const auto& [name, value] : values) Set(name, value);
  }
};

using notif_test::Notification;
using notif_test::Recorder;

using notif_test::Client;

void StartServer(DevServer& server, ServerOptions options = ServerOptions()) {
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
}

ServerOptions Tls(const zor_test::HttpTlsFiles& files) {
  ServerOptions options;
  options.certFile = files.certificateChain;
  options.keyFile = files.privateKey;
  return options;
}

std::size_t Publish(DevServer& server, const std::string& payload) {
  PublishRequest request;
  request.key = "k";
  request.payload = payload;
  return server.Publish(request);
}

std::string Port(const DevServer& server) {
  return std::to_string(server.Port());
}

// --- Through the tunnel ---------------------------------------------------------------------

// The proxy is asked for the server's host and port, relays the whole connection, and TLS
// inside the tunnel is checked against the server's name as it would be directly.
TEST(NotifApiProxy, WsAndWssGoThroughTheTunnel) {
  zor_test::TestPki pki;
  DevServer plain;
  StartServer(plain);
  DevServer tls;
  StartServer(tls, Tls(pki.Server()));
  DevServer wrongName;
  StartServer(wrongName, Tls(pki.WrongNameServer()));

  struct Case {
    const char* what;
    std::string url;
    const char* variable;
    std::string target;  // of the CONNECT
    DevServer* server;
    bool connects;
  };
  const Case cases[] = {
      {"ws", plain.BaseUrl(), "http_proxy", "127.0.0.1:" + Port(plain), &plain, true},
      {"wss to a host name", "https://localhost:" + Port(tls), "https_proxy",
       "localhost:" + Port(tls), &tls, true},
      {"wss to an IP address, all_proxy", tls.BaseUrl(), "all_proxy", "127.0.0.1:" + Port(tls),
       &tls, true},
      {"wss, certificate for another name", "https://localhost:" + Port(wrongName), "HTTPS_PROXY",
       "localhost:" + Port(wrongName), &wrongName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectTestProxy proxy;
    ProxyEnv env{{c.variable, proxy.Url()}, {"SSL_CERT_FILE", pki.CaCertificate()}};
    const std::uint64_t hellos = c.server->HellosAccepted();
    Client client;
    ASSERT_EQ(client.Connect(c.url), c.connects ? 0 : -1);
    const std::vector<ConnectTestProxy::Request> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_FALSE(requests[0].authorization.has_value());
    if (!c.connects) {
      EXPECT_EQ(c.server->HellosAccepted(), hellos);
      continue;
    }
    ASSERT_EQ(Publish(*c.server, "through the proxy"), 1U);
    ASSERT_TRUE(client.Received().WaitForCount(1));
    EXPECT_EQ(client.Received().All(), (std::vector<Notification>{{"through the proxy", "k"}}));
    EXPECT_GT(proxy.BytesToServer(), 0U);
    EXPECT_GT(proxy.BytesToClient(), 0U);
  }
}

// After a loss the library reconnects through the proxy again (the proxy answers 502 to an
// attempt that comes while the server is down).
TEST(NotifApiProxy, ReconnectionsGoThroughTheProxy) {
  DevServer server;
  StartServer(server);
  ConnectTestProxy proxy;
  ProxyEnv env{{"http_proxy", proxy.Url()},
               {"QEM_NOTIF_RECONNECT_MIN_MS", "20"},
               {"QEM_NOTIF_RECONNECT_MAX_MS", "100"}};
  Client client;
  ASSERT_EQ(client.Connect(server.BaseUrl()), 0);

  ServerOptions samePort;
  samePort.port = server.Port();
  server.Stop();
  ASSERT_TRUE(proxy.WaitForRequests(2, kWait));  // a reconnection attempt
  ASSERT_FALSE(client.Connected());
  StartServer(server, samePort);
  ASSERT_TRUE(server.WaitForClients(1, kWait));
  ASSERT_EQ(Publish(server, "after"), 1U);
  ASSERT_TRUE(client.Received().WaitForCount(1));
  EXPECT_EQ(server.HellosAccepted(), 1U);
  for (const ConnectTestProxy::Request& r : proxy.Requests()) {
    EXPECT_EQ(r.target, "127.0.0.1:" + Port(server));
  }
}

// --- Which connections take the proxy -------------------------------------------------------

TEST(NotifApiProxy, NoProxyAndTheOtherSchemesVariablesGoDirect) {
  zor_test::TestPki pki;
  DevServer plain;
  StartServer(plain);
  DevServer tls;
  StartServer(tls, Tls(pki.Server()));
  ConnectTestProxy proxy;
  const std::string p = proxy.Url();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
  };
  const Case cases[] = {
      {"NO_PROXY names the address",
       {{"http_proxy", p}, {"NO_PROXY", "127.0.0.1"}},
       plain.BaseUrl()},
      {"no_proxy *", {{"all_proxy", p}, {"no_proxy", "*"}}, plain.BaseUrl()},
      {"no_proxy names the host among others",
       {{"https_proxy", p}, {"no_proxy", "example.test, localhost"}},
       "https://localhost:" + Port(tls)},
      {"a proxy for https only, ws", {{"https_proxy", p}}, plain.BaseUrl()},
      {"a proxy for http only, wss", {{"http_proxy", p}}, "https://localhost:" + Port(tls)},
      // Set from a request's "Proxy:" header by CGI servers: never read.
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, plain.BaseUrl()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyEnv env{{"SSL_CERT_FILE", pki.CaCertificate()}};
    for (const auto& [name, value] : c.env) env.Set(name, value);
    Client client;
    EXPECT_EQ(client.Connect(c.url), 0);
  }
  EXPECT_EQ(proxy.Connections(), 0U);
}

// A proxy that the library cannot speak to fails the connect, rather than going around it, and
// the log says why; so does one that is not there.
TEST(NotifApiProxy, AProxyThatCannotBeUsedFailsTheConnect) {
  DevServer server;
  StartServer(server);
  ConnectTestProxy proxy;
  const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.Port());
  std::string nothingListening;
  {
    ConnectTestProxy gone;
    nothingListening = gone.Url();
  }
  struct Case {
    std::string value;
    std::string logged;
  };
  const Case cases[] = {
      {"https://" + hostPort,
       "the https proxy " + hostPort + " in http_proxy cannot be used: only http proxies"},
      {"socks5h://" + hostPort, "the socks5h proxy " + hostPort + " in http_proxy cannot be used"},
      {"http://" + hostPort + "x", "the proxy in http_proxy is no proxy URL"},
      {nothingListening,
       "connect failed: proxy " + nothingListening.substr(7) + ": TCP connect failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyEnv env{{"http_proxy", c.value}};
    LogCapture log;
    Client client;
    EXPECT_EQ(client.Connect(server.BaseUrl()), -1);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
  }
  EXPECT_EQ(proxy.Connections(), 0U);
  EXPECT_EQ(server.HellosAccepted(), 0U);
}

// --- Credentials and refusals ---------------------------------------------------------------

// The proxy URL's user part, percent-decoded, goes as Basic credentials; neither it nor its
// encoding is ever logged, not even at debug level. Wrong ones are refused with 407.
TEST(NotifApiProxy, CredentialsAreSentAndNeverLogged) {
  DevServer server;
  StartServer(server);
  ConnectTestProxy proxy;
  // "us er:p@ss:w0rd"
  const std::string basic = "Basic dXMgZXI6cEBzczp3MHJk";
  proxy.RequireAuthorization(basic);
  const std::string name = "127.0.0.1:" + std::to_string(proxy.Port());
  LogCapture log;
  {
    ProxyEnv env{{"http_proxy", proxy.Url("us%20er:p%40ss%3Aw0rd")}};
    Client client;
    ASSERT_EQ(client.Connect(server.BaseUrl()), 0);
    ASSERT_EQ(Publish(server, "authorised"), 1U);
    ASSERT_TRUE(client.Received().WaitForCount(1));
  }
  {
    ProxyEnv env{{"http_proxy", proxy.Url("us%20er:not-the-password")}};
    Client client;
    EXPECT_EQ(client.Connect(server.BaseUrl()), -1);
  }
  const std::vector<ConnectTestProxy::Request> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].authorization, basic);
  EXPECT_NE(requests[1].authorization, basic);
  EXPECT_EQ(server.HellosAccepted(), 1U);
  const std::string text = log.Text();
  EXPECT_NE(text.find("connecting through the proxy " + name + " from http_proxy"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("connect failed: proxy " + name + " refused the tunnel: HTTP 407"),
            std::string::npos)
      << text;
  for (const char* secret :
       {"us er", "us%20er", "p@ss", "p%40ss", "w0rd", "not-the-password", "dXMgZXI6cEBzczp3MHJk"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// A refusal fails the connect as soon as it comes, not at the timeout, and the log line names
// the proxy and its status.
TEST(NotifApiProxy, ARefusalFailsAtOnceAndTheLogNamesTheProxy) {
  zor_test::TestPki pki;
  DevServer plain;
  StartServer(plain);
  DevServer tls;
  StartServer(tls, Tls(pki.Server()));
  struct Case {
    int status;
    const char* variable;
    std::string url;
    std::string target;
  };
  const Case cases[] = {
      {407, "http_proxy", plain.BaseUrl(), "127.0.0.1:" + Port(plain)},
      {403, "http_proxy", plain.BaseUrl(), "127.0.0.1:" + Port(plain)},
      {502, "https_proxy", "https://localhost:" + Port(tls), "localhost:" + Port(tls)},
      // Only the proxy is reached: the machine needs no IPv6 for the target's brackets.
      {503, "http_proxy", "http://[::1]:9", "[::1]:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ConnectTestProxy proxy;
    proxy.Refuse(c.status);
    ProxyEnv env{{c.variable, proxy.Url()},
                 {"SSL_CERT_FILE", pki.CaCertificate()},
                 {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "30000"}};
    LogCapture log;
    Client client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Connect(c.url), -1);
    // Far below the timeout: the answer ended the attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    const std::string line =
        "error: connect failed: proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
        " refused the tunnel: HTTP " + std::to_string(c.status);
    EXPECT_TRUE(log.Has(line)) << log.Text();
    const std::vector<ConnectTestProxy::Request> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, c.target);
  }
  EXPECT_EQ(plain.HellosAccepted(), 0U);
  EXPECT_EQ(tls.HellosAccepted(), 0U);
}

// A proxy that takes the request and never answers holds the connect no longer than its
// timeout, and the log says that it was the proxy.
TEST(NotifApiProxy, AProxyThatHangsFailsWithinTheConnectTimeout) {
  DevServer server;
  StartServer(server);
  ConnectTestProxy proxy;
  proxy.Hang();
  ProxyEnv env{{"http_proxy", proxy.Url()}, {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "300"}};
  LogCapture log;
  Client client;
  EXPECT_EQ(client.Connect(server.BaseUrl()), -1);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(proxy.Requests().size(), 1U);
  EXPECT_TRUE(log.Has("connect failed: connect timed out")) << log.Text();
  EXPECT_TRUE(log.Has("error: proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                      ": no answer to CONNECT before the attempt ended"))
      << log.Text();
  EXPECT_EQ(server.HellosAccepted(), 0U);
}

}  // namespace
