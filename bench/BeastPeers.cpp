// The benchmarks' Beast peers. This is the only file of the benchmarks that includes Beast.
#include "BeastPeers.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace zor::bench {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::json;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Built before the stream, which refers to them. A TLS context costs far more than a plain
// connect, so only a TLS client makes one.
struct ClientContexts {
  // The hint of 1 tells Asio that a single thread will run this context, which holds as ReadAsync
  // runs it on its caller's thread.
  net::io_context ioc{1};
  std::optional<ssl::context> sslContext;
};

// Called from the constructor's initializer list, when the ClientContexts base is already
// complete. The TLS context has to be emplaced first because the stream is constructed from it.
// Each return builds the stream directly in _Ws, without a move.
template <class Ws>
Ws MakeStream(ClientContexts& c) {
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    c.sslContext.emplace(ssl::context::tls_client);
    return Ws(c.ioc, *c.sslContext);
  } else {
    return Ws(c.ioc);
  }
}

// The contexts are a base class and not members so that they are constructed before _Ws and
// destroyed after it. All reads share _Buffer, so only one of Open, Next and ReadAsync may run at
// a time, and Open must have returned true before the others are used.
template <class Ws>
class RawClientImpl final : private ClientContexts, public RawClient {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

 public:
  RawClientImpl() : _Ws(MakeStream<Ws>(*this)) {}

  // Runs the blocking steps in order, each layer's handshake travelling over the layer below it.
  // The first failure ends it, and the half-open client is then dropped by ConnectRawClient. error
  // may be null.
  bool Open(const RawTarget& target, std::string* error) {
    auto fail = [error](const std::string& why, const error_code& ec) {
      if (error != nullptr) *error = why + ": " + ec.message();
      return false;
    };
    error_code ec;
    if constexpr (kTls) {
      sslContext->set_verify_mode(ssl::verify_peer);
      sslContext->load_verify_file(target.caFile, ec);
      if (ec) return fail("CA file not loaded", ec);
    }
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), target.port);
    beast::get_lowest_layer(_Ws).socket().connect(endpoint, ec);
    if (ec) return fail("TCP connect failed", ec);
    // The result is not checked: the next call overwrites ec, so a socket that refuses the option
    // is still used.
    beast::get_lowest_layer(_Ws).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      _Ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      _Ws.next_layer().handshake(ssl::stream_base::client, ec);
      if (ec) return fail("TLS handshake failed", ec);
    }
    _Ws.handshake("127.0.0.1:" + std::to_string(target.port), "/api/socket", ec);
    if (ec) return fail("WebSocket handshake failed", ec);
    const std::string hello = Json{
        {"type", "hello"},
        {"user", target.user},
        {"platformID", "OnPremise"},
        {"casURL", ""},
        {"lang", "en"}}.dump();
    _Ws.text(true);
    _Ws.write(net::buffer(hello), ec);
    if (ec) return fail("hello not sent", ec);
    for (;;) {
      // A read appends to the buffer, so the previous message has to be removed first, or
      // ParseFrame would see two JSON texts in a row and reject both.
      _Buffer.consume(_Buffer.size());
      _Ws.read(_Buffer, ec);
      if (ec) return fail("no answer to the hello", ec);
      const Json frame = ParseFrame();
      // Text that is not JSON arrives here as a discarded value, which is no object, and the loop
      // reads on. A "type" that is not a string makes value() throw, which ConnectRawClient turns
      // into a null result.
      if (frame.is_object() && frame.value("type", "") == "ready") return true;
      if (frame.is_object() && frame.value("type", "") == "error") {
        return fail("hello refused", error_code());
      }
    }
  }

  // Blocks in read, and any read error, a normal close included, gives false. key and payload are
  // written only when the result is true.
  bool Next(std::string& key, std::string& payload) override {
    for (;;) {
      _Buffer.consume(_Buffer.size());
      error_code ec;
      _Ws.read(_Buffer, ec);
      if (ec) return false;
      if (!_Ws.got_text()) continue;
      const Json frame = ParseFrame();
      if (!frame.is_object()) continue;
      const auto type = frame.find("type");
      const auto k = frame.find("key");
      const auto p = frame.find("payload");
      // The order of the tests matters: each iterator is compared with end() before it is
      // dereferenced.
      if (type == frame.end() || *type != "notification" || k == frame.end() || !k->is_string() ||
          p == frame.end() || !p->is_string()) {
        continue;
      }
      // Taking a reference avoids a temporary string, and the assignment can reuse the capacity
      // the caller's string already has.
      key = k->get_ref<const std::string&>();
      payload = p->get_ref<const std::string&>();
      return true;
    }
  }

  // Two chains of handlers, reads and pings, share one loop on the calling thread, so they need no
  // lock. Capturing locals by reference works because run() returns only once no handler is
  // outstanding.
  bool ReadAsync(
      const std::function<bool(const std::string&, const std::string&)>& onNotification) override {
    bool stopped = false;
    std::string key;
    std::string payload;
    // The pings are timed on the same loop, as the library times its own.
    net::steady_timer pingTimer(ioc);
    // A std::function, because the handler has to start the next read by name. The handler is run
    // by the loop and not from inside async_read, so a long run of messages does not deepen the
    // stack.
    std::function<void()> readNext = [&] {
      _Buffer.consume(_Buffer.size());
      _Ws.async_read(_Buffer, [&](error_code ec, std::size_t) {
        if (ec) {
          // A waiting timer counts as work, and without the cancel run() would go on after the
          // last read.
          pingTimer.cancel();
          return;
        }
        // Binary messages and other frames fall through to the next read. When the callback
        // returns false no new read is started, so the loop runs dry and ReadAsync returns true.
        if (_Ws.got_text() && Extract(ParseFrame(), key, payload) &&
            !onNotification(key, payload)) {
          stopped = true;
          pingTimer.cancel();
          return;
        }
        readNext();
      });
    };
    std::function<void()> schedulePing = [&] {
      // With no interval there is no timer, and the loop lives on the reads alone.
      if (_PingInterval.count() <= 0) return;
      pingTimer.expires_after(_PingInterval);
      pingTimer.async_wait([&](error_code ec) {
        // A cancel does not reach a wait that has already expired and is queued with a success
        // code, hence the second test.
        if (ec || stopped) return;
        // Beast allows a ping while a read is pending. Its result is ignored, as a broken
        // connection also ends the read.
        _Ws.async_ping({}, [](error_code) {});
        schedulePing();
      });
    };
    readNext();
    schedulePing();
    // A run() that ran out of work leaves the context stopped. Without the restart a second
    // ReadAsync would return at once.
    ioc.restart();
    ioc.run();
    return stopped;
  }

  void PingEvery(std::chrono::milliseconds interval) override { _PingInterval = interval; }

  // Blocks for the peer's answer to the close frame. The socket is closed even if that handshake
  // failed, and neither error is reported.
  void Close() override {
    error_code ec;
    _Ws.close(websocket::close_code::normal, ec);
    beast::get_lowest_layer(_Ws).socket().close(ec);
  }

 private:
  // Leaves key and payload untouched unless the whole frame matches, so a skipped frame cannot
  // leave half a result.
  static bool Extract(const Json& frame, std::string& key, std::string& payload) {
    if (!frame.is_object()) return false;
    const auto type = frame.find("type");
    const auto k = frame.find("key");
    const auto p = frame.find("payload");
    if (type == frame.end() || *type != "notification" || k == frame.end() || !k->is_string() ||
        p == frame.end() || !p->is_string()) {
      return false;
    }
    key = k->get_ref<const std::string&>();
    payload = p->get_ref<const std::string&>();
    return true;
  }

  // Parsed in place, as a careful hand-written client would, without copying the frame first.
  Json ParseFrame() const {
    // A flat_buffer holds the message in one contiguous block, so two pointers describe it. The
    // parsed value owns its strings and stays valid after the buffer is consumed.
    const auto data = _Buffer.cdata();
    const char* begin = static_cast<const char*>(data.data());
    return Json::parse(begin, begin + data.size(), nullptr, /*allow_exceptions=*/false);
  }

  Ws _Ws;
  beast::flat_buffer _Buffer;
  std::chrono::milliseconds _PingInterval{0};
};

// A server-to-client text frame: FIN, opcode 1, no mask.
void AppendFrame(std::string& out, const std::string& text) {
  out.push_back(static_cast<char>(0x81));
  const std::size_t n = text.size();
  // The values 126 and 127 announce a longer length field, so one byte holds lengths up to 125
  // only. A length of 300 becomes 126, 0x01, 0x2C, and 70000 becomes 127 and eight bytes ending in
  // 01 11 70.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    // Most significant byte first, from bits 56 to 63 down to bits 0 to 7.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  out += text;
}

std::string NotificationFrame(const std::string& key, const std::string& payload) {
  std::string frame;
  AppendFrame(frame, Json{{"type", "notification"}, {"key", key}, {"payload", payload}}.dump());
  return frame;
}

// The same, numbered in a session, as the development server writes it: its members in the
// protocol's order, the number last.
void AppendNumberedFrame(std::string& out, const std::string& key, const std::string& payload,
                         std::uint64_t seq) {
  // Keeps the order of insertion, where the plain Json type would sort the members by name.
  nlohmann::ordered_json frame;
  frame["type"] = "notification";
  frame["key"] = key;
  frame["payload"] = payload;
  frame["seq"] = seq;
  AppendFrame(out, frame.dump());
}

}  // namespace

// Failures come in two ways, an error code from Open or an exception from a constructor or a
// conversion, and both end as null. Destroying the client then closes its socket.
std::unique_ptr<RawClient> ConnectRawClient(const RawTarget& target, std::string* error) {
  try {
    if (target.tls) {
      auto client = std::make_unique<RawClientImpl<TlsWs>>();
      if (!client->Open(target, error)) return nullptr;
      return client;
    }
    auto client = std::make_unique<RawClientImpl<PlainWs>>();
    if (!client->Open(target, error)) return nullptr;
    return client;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return nullptr;
  }
}

// One server thread accepts and serves, while other threads talk to it through fields under _Mu.
// Serve raises _Ready, Blast answers with _Job, and Serve takes the job and lowers _Ready again.
// _Cv carries both signals as well as _Stop.
class BulkServer::Impl {
 public:
  Impl() {
    // Port 0 lets the kernel choose a free one, which is read back once the socket is bound.
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    _Acceptor.open(endpoint.protocol());
    _Acceptor.bind(endpoint);
    _Acceptor.listen();
    _Port = _Acceptor.local_endpoint().port();
    // Started last, when the port is known and the socket listens, so Run finds everything it uses
    // in place.
    _Thread = std::thread([this] { Run(); });
  }

  // The server thread may be blocked in accept, in socket I/O or on _Cv, so each of the three is
  // woken before the join. _Stop is set first, so that whichever wait ends finds it.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(_Mu);
      _Stop = true;
      // Ends a blocking read or write of the client being served; the socket itself stays
      // with the server thread.
      if (_ClientFd >= 0) ::shutdown(_ClientFd, SHUT_RDWR);
    }
    _Cv.notify_all();
    // Wakes a blocking accept.
    try {
      net::io_context ioc;
      tcp::socket wake(ioc);
      error_code ec;
      // Run sees _Stop after this accept and returns without serving the connection. The error is
      // ignored, and the catch keeps exceptions from leaving the destructor.
      wake.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), _Port), ec);
    } catch (...) {
    }
    _Thread.join();
  }

  std::uint16_t port() const { return _Port; }

  void SetNumbered(bool numbered) {
    std::lock_guard<std::mutex> lock(_Mu);
    _Numbered = numbered;
  }

  bool Blast(std::size_t count, const std::string& key, const std::string& payload,
             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_Mu);
    // _Ready stays true until the server thread wakes and takes the job, so !_Job is needed to
    // keep a second Blast from overwriting the first.
    if (!_Cv.wait_for(lock, timeout, [this] { return _Stop || (_Ready && !_Job); })) return false;
    if (_Stop) return false;
    _Job = Job{count, key, payload};
    _Cv.notify_all();
    return true;
  }

 private:
  struct Job {
    std::size_t count;
    std::string key;
    std::string payload;
  };

  void Run() {
    for (;;) {
      tcp::socket socket(_Ioc);
      error_code ec;
      _Acceptor.accept(socket, ec);
      {
        std::lock_guard<std::mutex> lock(_Mu);
        // Tested before ec, so that the connection made by the destructor ends the loop.
        if (_Stop) return;
      }
      if (ec) continue;
      Serve(std::move(socket));
    }
  }

  void Serve(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard<std::mutex> lock(_Mu);
      // Testing _Stop and publishing the descriptor under one lock leaves no gap: either this sees
      // _Stop, or the destructor sees the descriptor and shuts it down.
      if (_Stop) return;
      _ClientFd = socket.native_handle();
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::flat_buffer buffer;
    // From here ec carries the state: after the first error the later steps are skipped and
    // control reaches the cleanup at the end.
    ws.accept(ec);
    if (!ec) ws.read(buffer, ec);  // the hello, taken as it comes
    bool numbered = false;
    {
      std::lock_guard<std::mutex> lock(_Mu);
      // Read once, after the hello, so a later SetNumbered does not change this client halfway.
      numbered = _Numbered;
    }
    if (!ec) {
      ws.text(true);
      ws.write(net::buffer(std::string(numbered ? R"({"type":"ready","session":"bench"})"
                                                : R"({"type":"ready"})")),
               ec);
    }
    std::optional<Job> job;
    if (!ec) {
      std::unique_lock<std::mutex> lock(_Mu);
      _Ready = true;
      _Cv.notify_all();
      _Cv.wait(lock, [this] { return _Stop || _Job.has_value(); });
      _Ready = false;
      job = std::move(_Job);
      // A moved-from optional still holds a value. Without the reset the next Blast would wait in
      // vain and the next client would take an empty job.
      _Job.reset();
    }
    if (job && job->count > 0 && numbered) {
      // Every frame differs: all of them are encoded before the first is written.
      std::string all;
      // With a count of 3, frames 1 and 2 carry the payload and frame 3 carries "end".
      for (std::uint64_t seq = 1; seq < job->count; ++seq) {
        AppendNumberedFrame(all, job->key, job->payload, seq);
      }
      AppendNumberedFrame(all, job->key, "end", job->count);
      constexpr std::size_t kChunk = 64 * 1024;
      // The last piece is shorter: 150000 bytes go out as 65536, 65536 and 18928.
      for (std::size_t at = 0; at < all.size() && !ec; at += kChunk) {
        net::write(ws.next_layer(), net::buffer(all.data() + at, std::min(kChunk, all.size() - at)),
                   ec);
      }
    } else if (job && job->count > 0) {
      // Written around Beast, straight to the socket: the frames are encoded once, and large
      // writes keep the server far ahead of any client.
      constexpr std::size_t kFramesPerChunk = 256;
      const std::string one = NotificationFrame(job->key, job->payload);
      std::string chunk;
      chunk.reserve(one.size() * kFramesPerChunk);
      for (std::size_t i = 0; i < kFramesPerChunk; ++i) chunk += one;
      // The last frame is kept back for "end". A count of 600 leaves 599, written as 256, 256 and
      // 87 frames, each write a prefix of chunk that ends on a frame boundary. A count of 1 skips
      // the loop.
      std::size_t left = job->count - 1;
      while (left > 0 && !ec) {
        const std::size_t frames = std::min(left, kFramesPerChunk);
        net::write(ws.next_layer(), net::buffer(chunk.data(), frames * one.size()), ec);
        left -= frames;
      }
      if (!ec) net::write(ws.next_layer(), net::buffer(NotificationFrame(job->key, "end")), ec);
    }
    // Until the client closes (Beast answers its close frame) or the server stops.
    while (!ec) {
      buffer.consume(buffer.size());
      ws.read(buffer, ec);
    }
    // The descriptor is withdrawn and closed under the lock, so the destructor cannot shut down a
    // number the system has since given to another file.
    std::lock_guard<std::mutex> lock(_Mu);
    _ClientFd = -1;
    ws.next_layer().close(ec);
  }

  net::io_context _Ioc{1};
  // Declared after _Ioc, which it is constructed from and must not outlive.
  tcp::acceptor _Acceptor{_Ioc};
  std::uint16_t _Port = 0;
  std::mutex _Mu;
  std::condition_variable _Cv;
  bool _Stop = false;       // guarded by _Mu
  bool _Numbered = false;   // guarded by _Mu: the next clients get a session and numbers
  bool _Ready = false;      // guarded by _Mu: a client has been told "ready" and awaits a job
  std::optional<Job> _Job;  // guarded by _Mu
  int _ClientFd = -1;       // guarded by _Mu
  std::thread _Thread;
};

BulkServer::BulkServer() : _Impl(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where the class is complete.
BulkServer::~BulkServer() = default;

std::string BulkServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(_Impl->port());
}

std::uint16_t BulkServer::Port() const {
  return _Impl->port();
}

void BulkServer::SetNumbered(bool numbered) {
  _Impl->SetNumbered(numbered);
}

bool BulkServer::Blast(std::size_t count, const std::string& key, const std::string& payload,
                       std::chrono::milliseconds timeout) {
  return _Impl->Blast(count, key, payload, timeout);
}

}  // namespace zor::bench
