// HttpTestServer and ClosedPort where the server runs in the Linux relay (http_test_wire.h):
// the server's handler runs here, on a thread of this object, for each request the relay
// passes on.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "http_test_relay_client.h"
#include "http_test_server.h"
#include "http_test_wire.h"

namespace zor_test {

// State shared by the test's threads and the reader thread. Once the reader runs, it alone reads
// from the connection, while replies and "connections" questions may be written from different
// threads.
struct HttpTestServer::Impl {
  HttpHandler handler;
  bool tls = false;
  unsigned short port = 0;
  relay::Connection connection;
  std::thread reader;

  // Keeps whole messages apart on the stream; two interleaved writes would break the
  // length-prefixed framing. It is separate from `mutex`, so a slow write does not block access to
  // the records.
  std::mutex writeMutex;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<HttpRequestRecord> requests;  // guarded by mutex
  std::optional<std::size_t> connections;   // the last answer to "connections", by mutex
  bool ended = false;                       // guarded by mutex

  bool Send(const wire::Message& message) {
    std::lock_guard<std::mutex> lock(writeMutex);
    return wire::Write(connection.Stream(), message);
  }

  void Read() {
    for (;;) {
      std::optional<wire::Message> message = wire::Read(connection.Stream());
      if (!message || message->empty()) break;
      if ((*message)[0] == "request") {
        HttpRequestRecord record = wire::RecordFrom(*message, 1);
        {
          // The request is recorded before the handler runs, so WaitForRequests() can return
          // before the reply is sent. The lock ends with this block, which lets the handler call
          // Requests() without a deadlock.
          std::lock_guard<std::mutex> lock(mutex);
          requests.push_back(record);
        }
        changed.notify_all();
        HttpScriptedReply reply;
        // An exception that left this thread would end the whole program, so a std::exception
        // becomes a 500 reply with its text as the body.
        try {
          reply = handler ? handler(record) : HttpScriptedReply::Status(200);
        } catch (const std::exception& e) {
          reply = HttpScriptedReply::Status(500, e.what());
        }
        wire::Message answer{"reply"};
        wire::AppendReply(answer, reply);
        if (!Send(answer)) break;
      } else if ((*message)[0] == "connections" && message->size() >= 2) {
        std::lock_guard<std::mutex> lock(mutex);
        connections = std::stoul((*message)[1]);
        changed.notify_all();
      }
    }
    // Reached on every break out of the loop, so that a ConnectionCount() still waiting for an
    // answer wakes at once instead of using up its time.
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

HttpTestServer::HttpTestServer(HttpHandler handler, const HttpTlsFiles* tls)
    : _Impl(std::make_unique<Impl>()) {
  _Impl->handler = std::move(handler);
  _Impl->tls = tls != nullptr;
  wire::Message start{"server", "", ""};
  if (tls != nullptr) {
    start[1] = relay::LinuxPath(tls->certificateChain);
    start[2] = relay::LinuxPath(tls->privateKey);
  }
  // The answer is read here, before the reader thread starts, so that two threads never read the
  // stream at the same time.
  std::optional<wire::Message> ok;
  if (_Impl->Send(start)) ok = wire::Read(_Impl->connection.Stream());
  if (!ok || ok->size() < 2 || (*ok)[0] != "ok") {
    throw std::runtime_error("the test relay could not start a server");
  }
  _Impl->port = static_cast<unsigned short>(std::stoul((*ok)[1]));
  // The thread keeps a plain pointer to the Impl, which stays valid because the destructor joins
  // the thread before the Impl is freed.
  _Impl->reader = std::thread([impl = _Impl.get()] { impl->Read(); });
}

HttpTestServer::~HttpTestServer() {
  // This must come before the join: the reader leaves its loop only when the stream fails or an
  // empty message arrives.
  _Impl->connection.Shutdown();
  if (_Impl->reader.joinable()) _Impl->reader.join();
}

unsigned short HttpTestServer::Port() const {
  return _Impl->port;
}

std::string HttpTestServer::Url(const std::string& target) const {
  return std::string(_Impl->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(_Impl->port) + target;
}

std::vector<HttpRequestRecord> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(_Impl->mutex);
  return _Impl->requests;
}

// Asks the relay and waits for the reader thread to store the answer. The old answer is cleared
// before sending, so it cannot pass for the new one, and a quick new one is not erased. Gives 0
// when sending fails, the connection ends or 30 seconds pass without an answer. A handler must not
// call this, since it would block the very thread that reads the answer.
std::size_t HttpTestServer::ConnectionCount() const {
  {
    std::lock_guard<std::mutex> lock(_Impl->mutex);
    _Impl->connections.reset();
  }
  if (!_Impl->Send({"connections"})) return 0;
  std::unique_lock<std::mutex> lock(_Impl->mutex);
  _Impl->changed.wait_for(lock, std::chrono::seconds(30),
                          [this] { return _Impl->connections.has_value() || _Impl->ended; });
  return _Impl->connections.value_or(0);
}

bool HttpTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_Impl->mutex);
  return _Impl->changed.wait_for(lock, timeout, [&] { return _Impl->requests.size() >= count; });
}

// Bound and never listening: a connection to it is refused.
struct ClosedPort::Impl {
  SOCKET socket = INVALID_SOCKET;
  unsigned short port = 0;
};

ClosedPort::ClosedPort() : _Impl(std::make_unique<Impl>()) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then writes
  // the chosen port back into `address`.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  _Impl->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (_Impl->socket == INVALID_SOCKET ||
      ::bind(_Impl->socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(_Impl->socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot bind a closed port");
  }
  _Impl->port = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (_Impl->socket != INVALID_SOCKET) ::closesocket(_Impl->socket);
}

unsigned short ClosedPort::Port() const {
  return _Impl->port;
}

}  // namespace zor_test
