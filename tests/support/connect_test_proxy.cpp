/*
 * Runs a small CONNECT proxy on one background thread that drives an io_context. An accepted
 * socket becomes a connection object that reads a request header, records it, and then refuses,
 * holds the client without an answer, or resolves the target and relays bytes both ways. Pending
 * handlers carry a shared_ptr to their connection, which keeps it alive between steps. The test's
 * thread and the proxy's thread meet in one shared state, through a mutex for settings and
 * requests and atomics for the counters. Destruction posts the closing work to the proxy's thread
 * and then joins it.
 */
#include "connect_test_proxy.h"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zor_test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Shared by the proxy object and its connections. mu guards the settings and the request list; the
// counters are atomic and are read without it.
struct ConnectTestProxy::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // What to do with the next CONNECT.
  int refuseWith = 0;  // not 0: answer with this status
  bool hang = false;
  std::optional<std::string> requiredAuthorization;
  std::vector<Request> requests;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint64_t> toServer{0};
  std::atomic<std::uint64_t> toClient{0};
};

namespace {

// A header that has not ended within 16384 bytes makes the read fail, and the connection is
// dropped without an answer.
constexpr std::size_t kHeaderLimit = 16 * 1024;

// Changes ASCII letters only, whatever the locale, which is enough to compare header names without
// regard to case.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Strips spaces and tabs at both ends: " Basic abc " has its first other character at 1 and its
// last at 9, so 9 characters are kept. A value of blanks alone gives an empty string.
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Refused";
  }
}

// One client connection: its request, then either an answer or a tunnel to the target.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket client, std::shared_ptr<ConnectTestProxy::State> state,
             std::vector<std::shared_ptr<Connection>>& held)
      : _Client(std::move(client)),
        _Server(_Client.get_executor()),
        _Resolver(_Client.get_executor()),
        _State(std::move(state)),
        _Held(held) {}

  // A shared_ptr must own the object already, because shared_from_this() throws otherwise. After a
  // read error no handler refers to the connection any more, so it is destroyed and its sockets
  // close.
  void Start() {
    net::async_read_until(_Client, net::dynamic_buffer(_Head, kHeaderLimit), "\r\n\r\n",
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (!ec) self->OnRequest(n);
                          });
  }

  // Closing the sockets makes their pending operations finish with an error, which ends the chains
  // of handlers. Both directions of a tunnel may get here, so a second call must do no harm; the
  // error codes are dropped for that reason.
  void Close() {
    error_code ignored;
    _Client.close(ignored);
    _Server.close(ignored);
    _Resolver.cancel();
  }

 private:
  void OnRequest(std::size_t headerEnd) {
    // Anything after the header is the client's first bytes for the server.
    _Early = _Head.substr(headerEnd);
    _Head.resize(headerEnd);
    std::size_t lineEnd = _Head.find("\r\n");
    const std::string requestLine = _Head.substr(0, lineEnd);
    const std::size_t sp1 = requestLine.find(' ');
    // For "CONNECT a:443 HTTP/1.1", sp1 is 7 and sp2 is 13, so the target is the 5 characters from
    // 8 on, "a:443". Without two spaces the target stays empty, which leads to a 405 below unless
    // the proxy hangs.
    const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
    const std::string method = requestLine.substr(0, sp1);
    const std::string target = sp1 == std::string::npos || sp2 == std::string::npos
                                   ? std::string()
                                   : requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    ConnectTestProxy::Request request{target, std::nullopt};
    // The header ends with an empty line, so find() meets a "\r\n" on each pass; that last line
    // has no colon and is skipped. When Proxy-Authorization is repeated, the last value counts.
    for (std::size_t start = lineEnd + 2; start < _Head.size();) {
      lineEnd = _Head.find("\r\n", start);
      const std::string line = _Head.substr(start, lineEnd - start);
      start = lineEnd + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (Lower(line.substr(0, colon)) == "proxy-authorization") {
        request.authorization = Trimmed(line.substr(colon + 1));
      }
    }
    int refuse = 0;
    bool hang = false;
    {
      // One lock covers recording the request and reading the settings. Recording comes before the
      // checks below, so refused, unanswered and non-CONNECT requests are listed too.
      std::lock_guard<std::mutex> lock(_State->mu);
      _State->requests.push_back(request);
      _State->cv.notify_all();
      hang = _State->hang;
      refuse = _State->refuseWith;
      // A fixed refusal wins over the credentials check. A request without the header holds
      // nullopt, which differs from any required value, so it gets 407 as well.
      if (refuse == 0 && _State->requiredAuthorization &&
          request.authorization != _State->requiredAuthorization) {
        refuse = 407;
      }
    }
    // No operation is pending on this path, so without the reference in _Held the connection would
    // be destroyed and its socket closed.
    if (hang) {
      // Held until the proxy stops, never answered.
      _Held.push_back(shared_from_this());
      return;
    }
    // The method comes before the refusal: a GET gets 405 even after Refuse(503).
    if (method != "CONNECT" || target.empty()) return Answer(405);
    if (refuse != 0) return Answer(refuse);
    OpenTunnel(target);
  }

  void Answer(int status) {
    const std::string body = "refused by the test proxy\n";
    _Out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (status == 407) _Out += "Proxy-Authenticate: Basic realm=\"test\"\r\n";
    _Out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
    net::async_write(_Client, net::buffer(_Out),
                     [self = shared_from_this()](error_code, std::size_t) {
                       error_code ignored;
                       // Ends the sending side only, so the client sees the end of the answer
                       // while its own bytes can still be read.
                       self->_Client.shutdown(tcp::socket::shutdown_send, ignored);
                       // Lingers until the client closes, so that the answer is not cut off by a
                       // reset.
                       self->Drain();
                     });
  }

  void Drain() {
    _Client.async_read_some(net::buffer(_FromClient),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (!ec) self->Drain();
                            });
  }

  // Splits the target, resolves the host and tries the resulting addresses in turn. A failure to
  // resolve or to connect is answered with 502, a target that cannot be split with 400.
  void OpenTunnel(const std::string& target) {
    std::string host;
    std::string port;
    if (!target.empty() && target.front() == '[') {
      // For "[::1]:443", close is 4: the host is the 3 characters from 1 on, "::1", and the port
      // starts at 6, "443". "[::1]" has nothing after the bracket and gets 400.
      const std::size_t close = target.find(']');
      if (close == std::string::npos || close + 1 >= target.size()) return Answer(400);
      host = target.substr(1, close - 1);
      port = target.substr(close + 2);
    } else {
      const std::size_t colon = target.rfind(':');
      if (colon == std::string::npos) return Answer(400);
      host = target.substr(0, colon);
      port = target.substr(colon + 1);
    }
    _Resolver.async_resolve(
        host, port,
        [self = shared_from_this()](error_code ec, const tcp::resolver::results_type& results) {
          if (ec) return self->Answer(502);
          net::async_connect(self->_Server, results, [self](error_code e, const tcp::endpoint&) {
            if (e) return self->Answer(502);
            self->Established();
          });
        });
  }

  // The pumps start only once the 200 is fully written, so that no byte from the server can get in
  // front of it.
  void Established() {
    error_code ignored;
    // Without this, small relayed pieces could wait in Nagle's algorithm for earlier ones to be
    // acknowledged.
    _Server.set_option(tcp::no_delay(true), ignored);
    _Client.set_option(tcp::no_delay(true), ignored);
    _Out = "HTTP/1.1 200 Connection established\r\n\r\n";
    net::async_write(_Client, net::buffer(_Out),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       // The early bytes must be written before PumpToServer starts, since a
                       // second write to _Server could overtake or split them. The opposite
                       // direction does not depend on them and starts right away.
                       if (self->_Early.empty()) {
                         self->PumpToServer();
                       } else {
                         self->_State->toServer += self->_Early.size();
                         net::async_write(self->_Server, net::buffer(self->_Early),
                                          [self](error_code e, std::size_t) {
                                            if (e) return self->Close();
                                            self->PumpToServer();
                                          });
                       }
                       self->PumpToClient();
                     });
  }

  // Each direction: one read, its bytes written on, again; the end of either ends both.
  void PumpToServer() {
    _Client.async_read_some(
        net::buffer(_FromClient), [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) return self->Close();
          // Counted before the write, so the total already includes these bytes when the server
          // receives them, and also includes bytes whose write then fails.
          self->_State->toServer += n;
          // The next read waits for this write to finish, because it reuses the same buffer. A
          // slow server thus slows the client's sending instead of filling memory.
          net::async_write(self->_Server, net::buffer(self->_FromClient.data(), n),
                           [self](error_code e, std::size_t) {
                             if (e) return self->Close();
                             self->PumpToServer();
                           });
        });
  }

  void PumpToClient() {
    _Server.async_read_some(
        net::buffer(_FromServer), [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) return self->Close();
          self->_State->toClient += n;
          net::async_write(self->_Client, net::buffer(self->_FromServer.data(), n),
                           [self](error_code e, std::size_t) {
                             if (e) return self->Close();
                             self->PumpToClient();
                           });
        });
  }

  tcp::socket _Client;
  tcp::socket _Server;
  tcp::resolver _Resolver;
  const std::shared_ptr<ConnectTestProxy::State> _State;
  std::vector<std::shared_ptr<Connection>>& _Held;  // the proxy's, used on its thread only
  std::string _Head;
  std::string _Early;
  // A member because async_write refers to the bytes until it completes, after the function that
  // started it has returned.
  std::string _Out;
  // Each direction has its own buffer, since in a tunnel both are in use at once.
  std::array<char, 16384> _FromClient{};
  std::array<char, 16384> _FromServer{};
};

}  // namespace

// Once the thread runs, the acceptor and both lists are used on it alone. port is set before that
// and does not change, so Port() takes no lock.
struct ConnectTestProxy::Running {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::vector<std::shared_ptr<Connection>> held;  // hanging connections
  std::vector<std::weak_ptr<Connection>> all;     // to close them when the proxy stops
  std::thread thread;
  std::uint16_t port = 0;
};

namespace {

// Takes one client, then queues itself for the next; an error, such as the one after the acceptor
// is closed, ends the chain. The reference to running stays valid because the destructor joins the
// thread before Running is freed.
void Accept(ConnectTestProxy::Running& running,
            const std::shared_ptr<ConnectTestProxy::State>& state) {
  running.acceptor.async_accept([&running, state](error_code ec, tcp::socket socket) {
    if (ec) return;
    ++state->connections;
    auto connection = std::make_shared<Connection>(std::move(socket), state, running.held);
    // Weak, so that a finished connection is still destroyed; its expired entry remains in the
    // list.
    running.all.push_back(connection);
    connection->Start();
    Accept(running, state);
  });
}

}  // namespace

ConnectTestProxy::ConnectTestProxy()
    : _State(std::make_shared<State>()), _Running(std::make_unique<Running>()) {
  try {
    // Port 0 lets the system choose a free port, which local_endpoint() reports after the bind.
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    _Running->acceptor.open(endpoint.protocol());
    _Running->acceptor.bind(endpoint);
    _Running->acceptor.listen();
    _Running->port = _Running->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test proxy not started: ") + e.what());
  }
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  Accept(*_Running, _State);
  _Running->thread = std::thread([running = _Running.get()] { running->ioc.run(); });
}

ConnectTestProxy::~ConnectTestProxy() {
  Running& running = *_Running;
  // Closing is done on the proxy's thread, since the sockets and lists are used there without a
  // lock.
  net::post(running.ioc, [&running] {
    error_code ignored;
    running.acceptor.close(ignored);
    for (const auto& weak : running.all) {
      if (auto connection = weak.lock()) connection->Close();
    }
    running.held.clear();
  });
  // Every socket is closed, so every handler ends promptly and run() returns.
  running.thread.join();
}

std::uint16_t ConnectTestProxy::Port() const {
  return _Running->port;
}

std::string ConnectTestProxy::Url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") +
         "127.0.0.1:" + std::to_string(Port());
}

// A status of 0 lifts the refusal again.
void ConnectTestProxy::Refuse(int status) {
  std::lock_guard<std::mutex> lock(_State->mu);
  _State->refuseWith = status;
}

// Wins over a refusal and over required credentials, and stays on for the rest of the proxy's
// life.
void ConnectTestProxy::Hang() {
  std::lock_guard<std::mutex> lock(_State->mu);
  _State->hang = true;
}

void ConnectTestProxy::RequireAuthorization(const std::string& value) {
  std::lock_guard<std::mutex> lock(_State->mu);
  _State->requiredAuthorization = value;
}

std::size_t ConnectTestProxy::Connections() const {
  return _State->connections;
}

std::vector<ConnectTestProxy::Request> ConnectTestProxy::Requests() const {
  std::lock_guard<std::mutex> lock(_State->mu);
  return _State->requests;
}

std::uint64_t ConnectTestProxy::BytesToServer() const {
  return _State->toServer;
}

std::uint64_t ConnectTestProxy::BytesToClient() const {
  return _State->toClient;
}

// The condition is tested before the first wait, so requests recorded earlier count, and true
// comes back at once when there are enough.
bool ConnectTestProxy::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_State->mu);
  return _State->cv.wait_for(lock, timeout, [&] { return _State->requests.size() >= count; });
}

}  // namespace zor_test
