// The notification-client library through its C functions against the development server run
// as a program of its own (notif_server_fixture.sh, a ctest fixture): the same source for
// every backend, Beast on Linux and WinHTTP on Windows (under wine). The server is shared by
// the tests, which run in parallel, so each test connects as a user of its own and publishes
// to that user only, over the server's REST routes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "Wait.h"
#include "notifapi/QEMOmniNotifApi.h"

#include "NotifRecorder.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ScopedEnv = zor_test::ScopedEnvironment;

using zor_test::kWait;
using zor_test::WaitUntil;

// A file of the fixture's folder (ZOR_NOTIF_FIXTURE_DIR, a path of the build machine).
std::string FixturePath(const std::string& name) {
  std::string dir = zor_test::GetEnvironment("ZOR_NOTIF_FIXTURE_DIR").value_or("");
#if defined(_WIN32)
  // Under wine the build machine's root is drive Z:.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return dir + "/" + name;
}

std::string FirstLine(const std::string& name) {
  std::ifstream in(FixturePath(name));
  std::string line;
  std::getline(in, line);
  return line;
}

// "http://127.0.0.1:PORT" of the plain server, "https://localhost:PORT" of the TLS one.
std::string PlainUrl() {
  return FirstLine("plain.url");
}
std::string TlsPort() {
  const std::string url = FirstLine("tls.url");
  return url.substr(url.rfind(':') + 1);
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// A plain server that drops a client with more than 1000 bytes waiting to be sent to it, and
// keeps no more than that for a resume.
std::string SmallQueueUrl() {
  return FirstLine("small-queue.url");
}

// One request to a plain server (the first one by default) on a connection of its own; the
// answer is read to the end.
HttpReply Http(const std::string& method, const std::string& target, const std::string& body,
               const std::string& base = PlainUrl()) {
  HttpReply reply;
  const std::string port = base.substr(base.rfind(':') + 1);
  try {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::resolver resolver(ioc);
    net::ip::tcp::socket socket(ioc);
    net::connect(socket, resolver.resolve("127.0.0.1", port));
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    net::write(socket, net::buffer(request));
    std::string received;
    boost::system::error_code ec;
    net::read(socket, net::dynamic_buffer(received), ec);
    if (received.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(received.c_str() + 9);
    const std::size_t start = received.find("\r\n\r\n");
    if (start != std::string::npos) reply.body = received.substr(start + 4);
  } catch (const std::exception&) {
  }
  return reply;
}

// Publishes to one user's clients; the number of clients reached, -1 when refused.
int Publish(const std::string& user, const std::string& key, const std::string& payload,
            const std::string& server = PlainUrl()) {
  const Json body = {{"key", key}, {"payload", payload}, {"users", {user}}};
  const HttpReply r = Http("POST", "/api/publish", body.dump(), server);
  if (r.status != 200) return -1;
  const Json answer = Json::parse(r.body, nullptr, false);
  return answer.is_object() ? answer.value("delivered", -1) : -1;
}

// The clients that the server has accepted the hello of, for one user.
std::vector<Json> ClientsOf(const std::string& user) {
  const Json state = Json::parse(Http("GET", "/api/state", "").body, nullptr, false);
  std::vector<Json> clients;
  if (!state.is_object() || !state["clients"].is_array()) return clients;
  for (const Json& c : state["clients"]) {
    if (c.value("user", "") == user) clients.push_back(c);
  }
  return clients;
}

// A user name no other test process uses.
std::string UniqueUser(const char* what) {
  std::random_device random;
  return std::string(what) + "-" + std::to_string(random()) + std::to_string(random());
}

using notif_test::Notification;
using notif_test::Recorder;

// One handle, connected as a user of its own; destroyed with the object.
class Client {
 public:
  explicit Client(const char* what) : user_(UniqueUser(what)) {
    EXPECT_EQ(QEMOmniNotifApiCreate(&handle_), 0);
    EXPECT_EQ(QEMOmniNotifApiOnNotifySystem(handle_, &Recorder::Handler, &recorder_), 0);
  }
  ~Client() { QEMOmniNotifApiDestroy(&handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int Connect(const std::string& url, const char* platformID = "plat-1", const char* lang = "en") {
    return QEMOmniNotifApiConnect(handle_, url.c_str(), "https://cas.example.test/cas",
                                  user_.c_str(), platformID, nullptr, lang);
  }
  bool Connected() const { return QEMOmniNotifApiIsConnected(handle_) == 0; }
  const std::string& User() const { return user_; }
  QEMOmniNotifApiHandle& Handle() { return handle_; }
  Recorder& Received() { return recorder_; }

 private:
  const std::string user_;
  Recorder recorder_;  // outlives the handle: the handler may run until Destroy
  QEMOmniNotifApiHandle handle_ = nullptr;
};

class NotifApiServer : public testing::Test {
 protected:
  void SetUp() override {
    if (zor_test::GetEnvironment("ZOR_NOTIF_FIXTURE_DIR").value_or("").empty() ||
        PlainUrl().empty()) {
      FAIL() << "no development server: ZOR_NOTIF_FIXTURE_DIR must name the fixture's folder";
    }
  }
};

// --- Connecting -----------------------------------------------------------------------------

TEST_F(NotifApiServer, HelloCarriesTheConnectArgumentsAndTheHandleConnectsAgain) {
  Client client("hello");
  EXPECT_FALSE(client.Connected());
  ASSERT_EQ(client.Connect(PlainUrl(), "plat-\xE6\x9D\xB1", "fr"), 0);
  EXPECT_TRUE(client.Connected());
  std::vector<Json> clients = ClientsOf(client.User());
  ASSERT_EQ(clients.size(), 1U);
  EXPECT_EQ(clients[0]["platformID"], "plat-\xE6\x9D\xB1");
  EXPECT_EQ(clients[0]["casURL"], "https://cas.example.test/cas");
  EXPECT_EQ(clients[0]["lang"], "fr");
  // Connect while connected opens nothing.
  EXPECT_EQ(client.Connect(PlainUrl()), 0);
  EXPECT_EQ(ClientsOf(client.User()).size(), 1U);

  EXPECT_EQ(QEMOmniNotifApiDisconnect(client.Handle()), 0);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(WaitUntil([&] { return ClientsOf(client.User()).empty(); }));
  ASSERT_EQ(client.Connect(PlainUrl()), 0);
  EXPECT_EQ(ClientsOf(client.User()).size(), 1U);
}

TEST_F(NotifApiServer, FailedConnectsReturnMinusOne) {
  ScopedEnv env{{"QEM_NOTIF_CONNECT_TIMEOUT_MS", "3000"}};
  const std::string base = PlainUrl();
  const std::string hostPort = base.substr(base.find("://") + 3);
  struct Case {
    const char* what;
    std::string url;
    bool nullUser;
  };
  const Case cases[] = {
      {"hello refused: the server wants a user", base, true},
      // Port 1 is privileged and nothing of ours listens there.
      {"nothing listening", "http://127.0.0.1:1", false},
      {"ws scheme is not a server URL", "ws://" + hostPort, false},
      {"not a URL", "127.0.0.1", false},
      {"plain WebSocket to the TLS server", "http://127.0.0.1:" + TlsPort(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client("fails");
    const int result = c.nullUser ? QEMOmniNotifApiConnect(client.Handle(), c.url.c_str(), "",
                                                           nullptr, "p", nullptr, "en")
                                  : client.Connect(c.url);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(client.Connected());
  }
}

// A server that accepts the TCP connection and never answers: Connect gives up once the connect
// timeout has passed, and returns soon after, although nothing ever came back.
TEST_F(NotifApiServer, ASilentServerFailsTheConnectWithinItsTimeout) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket accepted(ioc);
  acceptor.async_accept(accepted, [](const boost::system::error_code&) {});
  std::thread acceptThread([&] { ioc.run(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  ScopedEnv env{{"QEM_NOTIF_CONNECT_TIMEOUT_MS", "500"}};
  {
    Client client("silent");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Connect(url), -1);
    // The timeout, and the bounded wait for the connection's thread to let go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms + 3s);
    EXPECT_FALSE(client.Connected());
  }
  acceptThread.join();
}

// --- Delivery -------------------------------------------------------------------------------

// In order and intact, large ones (which WinHTTP hands over in pieces) included.
TEST_F(NotifApiServer, DeliversEveryNotificationInOrderWithItsTextsIntact) {
  Client client("delivery");
  ASSERT_EQ(client.Connect(PlainUrl()), 0);
  std::vector<Notification> sent = {
      {"plain", "k"},
      {"quotes \" and \\ backslash", "key \"q\""},
      {"line\nfeed\ttab\r\x01 end", "ctl\n"},
      {"Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x94", "\xE3\x82\xAD"},
      {"", ""},
      {std::string(64 * 1024, 'x'), "large"},
      {std::string(700 * 1024, 'y') + "\xC3\xAB", "fragments"},
  };
  for (int i = 0; i < 300; ++i) sent.push_back({"payload " + std::to_string(i), "seq"});
  for (const Notification& n : sent) ASSERT_EQ(Publish(client.User(), n.key, n.payload), 1);
  ASSERT_TRUE(client.Received().WaitForCount(sent.size()));
  EXPECT_EQ(client.Received().All(), sent);
}

// A message over the size limit closes the connection; the library reconnects and goes on.
TEST_F(NotifApiServer, AMessageOverTheLimitClosesTheConnectionAndTheLibraryReconnects) {
  ScopedEnv env{{"QEM_NOTIF_MAX_FRAME_BYTES", "4096"},
                {"QEM_NOTIF_RECONNECT_MIN_MS", "20"},
                {"QEM_NOTIF_RECONNECT_MAX_MS", "100"}};
  Client client("limit");
  ASSERT_EQ(client.Connect(PlainUrl()), 0);
  const std::string fits(3000, 'f');
  ASSERT_EQ(Publish(client.User(), "k", fits), 1);
  ASSERT_TRUE(client.Received().WaitForCount(1));

  ASSERT_EQ(Publish(client.User(), "k", std::string(5000, 'o')), 1);
  // Once reconnected, a notification reaches it again; until then it reaches nobody.
  EXPECT_TRUE(WaitUntil([&] {
    if (Publish(client.User(), "k", "after") != 1) return false;
    return client.Received().WaitForCount(2, 2s);
  }));
  const std::vector<Notification> all = client.Received().All();
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ(all[0].payload, fits);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].payload, "after");
}

// A server that drops the connection without a close frame: the loss is noticed, the library
// reconnects by itself with the same hello, and delivers again. (The notification that got the
// client dropped is more than the server keeps for a resume, so it is not replayed: the session
// is not resumed, and it does not get the client dropped once more.)
TEST_F(NotifApiServer, ReconnectsAfterTheServerDropsTheConnection) {
  ScopedEnv env{{"QEM_NOTIF_RECONNECT_MIN_MS", "20"}, {"QEM_NOTIF_RECONNECT_MAX_MS", "100"}};
  const std::string server = SmallQueueUrl();
  Client client("dropped");
  ASSERT_EQ(client.Connect(server), 0);
  ASSERT_EQ(Publish(client.User(), "k", "before", server), 1);
  ASSERT_TRUE(client.Received().WaitForCount(1));

  // Larger than what the server lets wait for this client: it drops the client at once.
  ASSERT_EQ(Publish(client.User(), "k", std::string(4000, 'd'), server), 1);
  EXPECT_TRUE(WaitUntil([&] {
    if (Publish(client.User(), "k", "after", server) != 1) return false;
    return client.Received().WaitForCount(2, 2s);
  }));
  EXPECT_TRUE(client.Connected());
  const std::vector<Notification> all = client.Received().All();
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ(all[0].payload, "before");
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].payload, "after");
}

// --- Closing --------------------------------------------------------------------------------

TEST_F(NotifApiServer, DisconnectAndDestroyFromInsideTheHandler) {
  {
    Client client("disconnect-inside");
    ASSERT_EQ(client.Connect(PlainUrl()), 0);
    std::atomic<int> result{1};
    client.Received().SetHook(
        [&](const Notification&) { result = QEMOmniNotifApiDisconnect(client.Handle()); });
    ASSERT_EQ(Publish(client.User(), "k", "close yourself"), 1);
    ASSERT_TRUE(WaitUntil([&] { return result != 1; }));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(WaitUntil([&] { return ClientsOf(client.User()).empty(); }));
  }

  Recorder recorder;
  const std::string user = UniqueUser("destroy-inside");
  QEMOmniNotifApiHandle handle = nullptr;
  ASSERT_EQ(QEMOmniNotifApiCreate(&handle), 0);
  QEMOmniNotifApiOnNotifySystem(handle, &Recorder::Handler, &recorder);
  ASSERT_EQ(
      QEMOmniNotifApiConnect(handle, PlainUrl().c_str(), "", user.c_str(), "p", nullptr, "en"), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  int result = 1;
  recorder.SetHook([&](const Notification&) {
    std::lock_guard<std::mutex> lock(mu);
    if (destroyed) return;
    result = QEMOmniNotifApiDestroy(&handle);
    destroyed = true;
    cv.notify_all();
  });
  for (int i = 0; i < 20; ++i) Publish(user, "k", "destroy yourself " + std::to_string(i));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return destroyed; }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_TRUE(WaitUntil([&] { return ClientsOf(user).empty(); }));
  EXPECT_EQ(recorder.Count(), 1U);
}

// Destroy from another thread waits, bounded, for a handler call in flight; once it has
// returned, no call begins, although notifications were still queued.
TEST_F(NotifApiServer, DestroyWaitsForTheHandlerAndNoCallBeginsAfterIt) {
  auto client = std::make_unique<Client>("destroy-waits");
  ASSERT_EQ(client->Connect(PlainUrl()), 0);
  std::atomic<bool> release{false};
  std::atomic<int> returned{0};
  client->Received().SetHook([&](const Notification&) {
    WaitUntil([&] { return release.load(); });
    ++returned;
  });
  for (int i = 0; i < 50; ++i) Publish(client->User(), "k", "queued " + std::to_string(i));
  ASSERT_TRUE(client->Received().WaitForCount(1));  // the handler is now running
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  EXPECT_EQ(QEMOmniNotifApiDestroy(&client->Handle()), 0);
  EXPECT_EQ(returned, 1) << "Destroy returned while the handler was still running";
  releaser.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->Received().Count(), 1U);
}

// --- TLS ------------------------------------------------------------------------------------

// wss to localhost with the fixture's CA: trusted only through SSL_CERT_FILE, and only for the
// name the certificate carries.
TEST_F(NotifApiServer, VerifiesTheServerAgainstTheTrustStore) {
  const std::string caFile = FixturePath("ca.pem");
  const std::string otherCaFile = FixturePath("other-ca.pem");
  const std::string byName = "https://localhost:" + TlsPort();
  struct Case {
    const char* what;
    std::string url;
    const std::string* trusted;  // SSL_CERT_FILE; null: unset, the system's store
    bool connects;
  };
  const Case cases[] = {
      {"test CA trusted", byName, &caFile, true},
      {"system store only", byName, nullptr, false},
      {"another CA trusted", byName, &otherCaFile, false},
      // The certificate names localhost only.
      {"address not in the certificate", "https://127.0.0.1:" + TlsPort(), &caFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env{{"QEM_NOTIF_CONNECT_TIMEOUT_MS", "5000"}};
    if (c.trusted != nullptr) {
      env.Set("SSL_CERT_FILE", *c.trusted);
    } else {
      env.Unset("SSL_CERT_FILE");
    }
    Client client("tls");
    ASSERT_EQ(client.Connect(c.url), c.connects ? 0 : -1);
    if (!c.connects) continue;
    // 0 means the server answered the hello over wss.
    EXPECT_TRUE(client.Connected());
    QEMOmniNotifApiDisconnect(client.Handle());
    EXPECT_FALSE(client.Connected());
  }
}

}  // namespace
