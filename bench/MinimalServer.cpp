// zor-bench-wsserver: the development server's connect and heartbeat work reduced to a minimal
// Beast server, as a component's developer would write one, for the benchmarks to weigh the
// development server against. Each WebSocket's first frame is parsed as a hello (nlohmann/json)
// and answered with a "ready" that names a session and its secret, drawn from the system's
// generator in one call; one sweep a second sends a heartbeat to every client that has been sent
// nothing for the interval. No routes, no book, no log. Prints its base URL on stdout once
// listening and runs until SIGTERM or SIGINT.
//   zor-bench-wsserver HEARTBEAT_MS
#include <sys/random.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::chrono::milliseconds heartbeat)
      : _Ws(std::move(socket)), _Heartbeat(heartbeat) {}

  void Run() {
    _Ws.async_accept([self = shared_from_this()](error_code ec) {
      if (!ec) self->ReadHello();
    });
  }

  // Called by the sweep.
  void MaybeHeartbeat(Clock::time_point now) {
    if (_Ready && !_Writing && now - _LastSent >= _Heartbeat) Write(R"({"type":"heartbeat"})");
  }

 private:
  void ReadHello() {
    _Ws.async_read(_Buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      const auto hello =
          nlohmann::json::parse(beast::buffers_to_string(self->_Buffer.data()), nullptr, false);
      self->_Buffer.consume(self->_Buffer.size());
      if (!hello.is_object() || hello.value("type", "") != "hello" || !hello.contains("user") ||
          !hello["user"].is_string()) {
        return;
      }
      unsigned char random[48];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) std::abort();
      nlohmann::json ready = {{"type", "ready"},
                              {"heartbeatMs", self->_Heartbeat.count()},
                              {"session", Hex(random, 16)},
                              {"resumed", false},
                              {"secret", Hex(random + 16, 32)}};
      self->_Ready = true;
      self->Write(ready.dump());
      self->ReadOn();
    });
  }

  void ReadOn() {
    _Ws.async_read(_Buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      self->_Buffer.consume(self->_Buffer.size());
      self->ReadOn();
    });
  }

  // Only "ready" and heartbeats are written, a heartbeat only when no write is under way.
  void Write(std::string text) {
    _Out = std::move(text);
    _Writing = true;
    _LastSent = Clock::now();
    _Ws.async_write(net::buffer(_Out), [self = shared_from_this()](error_code, std::size_t) {
      self->_Writing = false;
      self->_LastSent = Clock::now();
    });
  }

  websocket::stream<beast::tcp_stream> _Ws;
  beast::flat_buffer _Buffer;
  const std::chrono::milliseconds _Heartbeat;
  std::string _Out;
  Clock::time_point _LastSent;
  bool _Ready = false;
  bool _Writing = false;
};

class Server {
 public:
  Server(net::io_context& ioc, std::chrono::milliseconds heartbeat)
      : _Acceptor(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)),
        _Sweep(ioc),
        _Heartbeat(heartbeat) {}

  std::uint16_t Port() const { return _Acceptor.local_endpoint().port(); }

  void Run() {
    Accept();
    Sweep();
  }

 private:
  void Accept() {
    _Acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket), _Heartbeat);
      _Sessions.push_back(session);
      session->Run();
      Accept();
    });
  }

  void Sweep() {
    _Sweep.expires_after(std::chrono::seconds(1));
    _Sweep.async_wait([this](error_code ec) {
      if (ec) return;
      const auto now = Clock::now();
      _Sessions.erase(std::remove_if(_Sessions.begin(), _Sessions.end(),
                                     [](const std::weak_ptr<Session>& w) { return w.expired(); }),
                      _Sessions.end());
      for (const auto& weak : _Sessions) {
        if (auto session = weak.lock()) session->MaybeHeartbeat(now);
      }
      Sweep();
    });
  }

  tcp::acceptor _Acceptor;
  net::steady_timer _Sweep;
  const std::chrono::milliseconds _Heartbeat;
  std::vector<std::weak_ptr<Session>> _Sessions;
};

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::milliseconds heartbeat(argc > 1 ? std::atol(argv[1]) : 15000);
  net::io_context ioc{1};
  Server server(ioc, heartbeat);
  net::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&ioc](error_code, int) { ioc.stop(); });
  std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  server.Run();
  ioc.run();
  return 0;
}
