// The local development notification server: the notification WebSocket and the REST routes
// of the notification service, on 127.0.0.1, for development and for tests that run the
// notification-client library against a real server.
//
// Routes answer at the root and under each of the prefixes a server URL can take (by default
// "/Omninotification", where the module's on-premise rule puts them), and nowhere else:
//   PREFIX/api/socket   GET, WebSocket upgrade: hello, "ready", numbered notifications, resumed
//                       sessions
//   PREFIX/api/notify   POST, subscription document: subscribe or unsubscribe users to a token
//   PREFIX/api/publish  POST {"key":K,"payload":P} with optional "token", "platformID", "users"
//   PREFIX/api/state    GET or POST (a body is ignored, for clients that can only post):
//                       connected clients, sessions, subscriptions and the last notifications
//   PREFIX/api/events   GET: the same state as server-sent events, at once and on every change
//   PREFIX/             GET: the web console, a page for a browser (PREFIX/console/ its files)
// A request a browser page could send on behalf of another site is refused: one whose Origin is
// not the server's own, or whose Host is a name other than localhost (DNS rebinding).
// The wire format is in docs/protocol.md.
//
// Threads. The server runs on one I/O thread of its own, which owns every socket. The member
// functions may be called from any thread, except that Start and Stop must not race with each
// other or with the other calls. None of them waits for the I/O thread except Stop, so a test
// can use them while the server is silent (TestingDevServer::SetSilent, in the test-only build).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IP address to bind to
  std::uint16_t port = 0;          // 0: a free port chosen by the system
  std::string certFile;            // PEM certificate chain; with keyFile: serve TLS
  std::string keyFile;             // PEM private key
  bool verbose = false;            // one line per event on stderr
  // With verbose: where the lines go instead of stderr (called on the server's threads, one line
  // at a time, without its end of line).
  std::function<void(const std::string&)> log;

  // A WebSocket whose hello has not come this long after its opening handshake is closed
  // (close code 1008), at the first tick of the server's timers after it (a tenth of the
  // heartbeat interval, at most a second).
  std::chrono::milliseconds helloTimeout{5000};
  // Announced in "ready": each client gets a heartbeat frame whenever nothing else has been sent
  // to it for this long, so that a client whose stack cannot ping notices a server gone silent.
  // Zero: no announcement, no heartbeats.
  std::chrono::milliseconds heartbeat{15000};
  // A client with more than this waiting to be sent to it (the frame being written included)
  // is disconnected: it does not read as fast as it is sent to.
  std::size_t maxQueueBytes = 16 * 1024 * 1024;
  std::size_t maxQueueFrames = 100000;

  // Each session keeps, for a resume after a loss, at most the last historyMax notifications and
  // historyMaxBytes of their frames; a session whose connection ended is forgotten historyKeep
  // after, unless resumed.
  std::size_t historyMax = 10000;
  std::size_t historyMaxBytes = 64 * 1024 * 1024;
  std::chrono::milliseconds historyKeep{120000};
  // All sessions together keep at most this many bytes of frames, each counted once however many
  // sessions keep it; past it the oldest go first, and a session that lost some of what its
  // client missed can no longer be resumed.
  std::size_t historyTotalMaxBytes = std::size_t{512} * 1024 * 1024;

  // Event streams (.../api/events, the console's) open at once, past which one more is refused
  // with 503: each costs a write of the whole state at every push.
  std::size_t maxEventStreams = 100;

  // The path prefixes the routes answer under ("" is the root). Each is a path beginning with
  // "/" (one is added when missing); a trailing "/" is dropped.
  std::vector<std::string> prefixes = {"", "/Omninotification"};
  // Host names accepted in the Host header besides localhost and IP addresses, which always are.
  std::vector<std::string> allowedHosts;
  // Origins (scheme://host[:port]) accepted besides the server's own.
  std::vector<std::string> allowedOrigins;
};

// One notification to send. With `users`, it goes to the clients of those users; with `token`,
// to the clients whose (platformID, user) is subscribed to that token; with neither, to every
// client. `platformID`, when given, further restricts the clients (and, with a token, the
// subscriptions) to that platform identifier.
struct PublishRequest {
  std::string key;
  std::string payload;
  std::optional<std::string> token;
  std::optional<std::string> platformID;
  std::optional<std::vector<std::string>> users;
};

// A client whose hello the server has accepted.
struct ClientInfo {
  std::uint64_t id = 0;
  std::string user;
  std::string platformID;  // the hello's values; "" when absent or null
  std::string casURL;
  std::string lang;
  std::string address;  // the client's IP address and port, "[...]" around IPv6 ones
  std::chrono::system_clock::time_point connectedAt;  // when its hello was accepted
  std::string session;                                // the session it began or resumed
};

class DevServer {
 public:
  DevServer();
  ~DevServer();  // stops the server
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds (with SO_REUSEADDR, so that a restarted server gets its old port back), starts the
  // I/O thread and returns true; false with a reason in *error when binding or loading the
  // certificate failed, or when the server is already running.
  bool Start(const ServerOptions& options, std::string* error = nullptr);
  // Closes every connection (WebSockets with a close frame, bounded) and joins the I/O thread.
  // The server may be started again afterwards. Also ends a silence.
  void Stop();
  bool IsRunning() const;
  // Whether this build can serve TLS (it needs OpenSSL, which Windows builds lack).
  static bool SupportsTls();

  // "http://127.0.0.1:PORT" or "https://...", no trailing slash; empty when not running.
  std::string BaseUrl() const;
  std::uint16_t Port() const;

  // Numbers the notification in every matching session and queues it on the connected clients
  // among them (a session whose connection is down keeps it for its resume); returns how many
  // connected clients that is.
  std::size_t Publish(const PublishRequest& request);

  std::vector<ClientInfo> Clients() const;
  // The body that .../api/state answers.
  std::string StateJson() const;
  // Hellos accepted since Start, so a test can tell that a client has reconnected.
  std::uint64_t HellosAccepted() const;
  // Waits until exactly `count` clients are connected; false when the time ran out.
  bool WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until at least `count` hellos have been accepted since Start.
  bool WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const;

 protected:
  // The book, the routes and the sockets of a server while it runs (DevServerRunning.h), for the
  // test hooks of the test-only build (testing/TestingDevServer.h); null while not running.
  struct Running;
  Running* Parts() const { return _Running.get(); }

 private:
  std::unique_ptr<Running> _Running;
};

}  // namespace zor::devserver
