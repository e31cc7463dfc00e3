// The peers on websocketpp and libwebsockets. This is the only file of the benchmarks that
// includes either.
#include "LibPeers.h"

#include <libwebsockets.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

namespace zor::bench {
namespace {

using Json = nlohmann::json;

// A braced list of pairs whose first elements are strings becomes a JSON object. dump() writes its
// keys in sorted order, so casURL comes first and user last, and throws if the user name is not
// valid UTF-8.
std::string Hello(const RawTarget& target) {
  return Json{{"type", "hello"},
              {"user", target.user},
              {"platformID", "OnPremise"},
              {"casURL", ""},
              {"lang", "en"}}
      .dump();
}

// What both peers do with a text message: "ready" ends the opening, a notification is queued
// for Next. Parsed in place, without a copy.
class Frames {
 public:
  void OnText(const char* data, std::size_t size) {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next test drops it.
    const Json frame = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (!frame.is_object()) return;
    const auto type = frame.find("type");
    if (type == frame.end() || !type->is_string()) return;
    if (*type == "ready") {
      ready = true;
      return;
    }
    if (*type == "error") {
      refused = true;
      return;
    }
    const auto k = frame.find("key");
    const auto p = frame.find("payload");
    // The end() tests stand before the dereferences and must stay there. A frame of another type,
    // or one with a missing or non-string key or payload, is dropped without ending the
    // connection.
    if (*type != "notification" || k == frame.end() || !k->is_string() || p == frame.end() ||
        !p->is_string()) {
      return;
    }
    pending.emplace_back(k->get<std::string>(), p->get<std::string>());
  }

  // These three flags are set inside the library's callbacks, and the loops of LoopClient test
  // them between turns.
  bool ready = false;
  bool refused = false;
  bool ended = false;
  std::deque<std::pair<std::string, std::string>> pending;  // key, payload
};

// Next and ReadAsync on top of one turn of a library's loop.
class LoopClient : public RawClient {
 public:
  bool Next(std::string& key, std::string& payload) override {
    // The queue is looked at before the end flag, so notifications that came before a close are
    // still handed out. One turn may queue nothing, hence the loop.
    while (_Frames.pending.empty()) {
      if (_Frames.ended || !Turn()) return false;
    }
    key = std::move(_Frames.pending.front().first);
    payload = std::move(_Frames.pending.front().second);
    _Frames.pending.pop_front();
    return true;
  }

  // Blocks the calling thread and runs the callback on it. True means that the callback asked to
  // stop, false that the connection ended; what is still queued stays for a later Next.
  bool ReadAsync(
      const std::function<bool(const std::string&, const std::string&)>& onNotification) override {
    std::string key;
    std::string payload;
    while (Next(key, payload)) {
      if (!onNotification(key, payload)) return true;
    }
    return false;
  }

 protected:
  // Waits for the library's next event and handles it; false when the loop has nothing left.
  virtual bool Turn() = 0;

  // Turns until "ready" (or the end); false with *error set when it did not come.
  bool AwaitReady(std::string* error) {
    // Notifications handled before this returns stay in the queue for the first Next.
    while (!_Frames.ready && !_Frames.refused && !_Frames.ended) {
      if (!Turn()) break;
    }
    if (_Frames.ready) return true;
    if (error != nullptr) *error = _Frames.refused ? "hello refused" : "no ready";
    return false;
  }

  Frames _Frames;
};

// --- websocketpp ----------------------------------------------------------------------------

using WsppEndpoint = websocketpp::client<websocketpp::config::asio_client>;

// The handlers capture this, so the object must stay at one address while its endpoint can run
// them; ConnectPeerClient creates it on the heap.
class WsppClient final : public LoopClient {
 public:
  bool Open(const RawTarget& target, std::string* error) {
    _Endpoint.clear_access_channels(websocketpp::log::alevel::all);
    _Endpoint.clear_error_channels(websocketpp::log::elevel::all);
    _Endpoint.init_asio();
    // Once connected: the socket is not open yet when its init handler runs.
    _Endpoint.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
      websocketpp::lib::error_code ec;
      WsppEndpoint::connection_ptr c = _Endpoint.get_con_from_hdl(hdl, ec);
      if (ec) return;
      // A failure to set the option is ignored: the connection works without it, only with small
      // writes possibly delayed.
      websocketpp::lib::asio::error_code ignored;
      c->get_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), ignored);
    });
    const std::string hello = Hello(target);
    _Endpoint.set_open_handler([this, hello](websocketpp::connection_hdl hdl) {
      websocketpp::lib::error_code ec;
      _Endpoint.send(hdl, hello, websocketpp::frame::opcode::text, ec);
      // Ending here stops AwaitReady, which would otherwise wait for an answer to a hello that was
      // never sent.
      if (ec) _Frames.ended = true;
    });
    _Endpoint.set_message_handler([this](websocketpp::connection_hdl, WsppEndpoint::message_ptr m) {
      if (m->get_opcode() != websocketpp::frame::opcode::text) return;
      const std::string& text = m->get_payload();
      _Frames.OnText(text.data(), text.size());
    });
    // The fail handler covers a connection that never opened, the close handler one that did.
    // Either way the waiting loop sees the flag after the current turn.
    _Endpoint.set_fail_handler([this](websocketpp::connection_hdl) { _Frames.ended = true; });
    _Endpoint.set_close_handler([this](websocketpp::connection_hdl) { _Frames.ended = true; });
    websocketpp::lib::error_code ec;
    _Connection = _Endpoint.get_connection(
        "ws://127.0.0.1:" + std::to_string(target.port) + "/api/socket", ec);
    if (ec) {
      if (error != nullptr) *error = "websocketpp: " + ec.message();
      return false;
    }
    // This only queues the connect. The TCP connect, the handshake and the hello all happen in the
    // turns that AwaitReady runs.
    _Endpoint.connect(_Connection);
    return AwaitReady(error);
  }

  void Close() override {
    // The closing handshake needs the loop too: turns go on so that the close handler can set the
    // flag. A connection that has already ended skips this.
    if (!_Frames.ended) {
      websocketpp::lib::error_code ec;
      _Endpoint.close(_Connection->get_handle(), websocketpp::close::status::normal, "", ec);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!_Frames.ended && std::chrono::steady_clock::now() < deadline && Turn()) {
      }
    }
    _Endpoint.stop();
  }

 private:
  // run_one blocks until one handler has run, and returns 0 once the loop is stopped or has no
  // work left.
  bool Turn() override { return _Endpoint.run_one() > 0; }

  WsppEndpoint _Endpoint;
  WsppEndpoint::connection_ptr _Connection;
};

// --- libwebsockets --------------------------------------------------------------------------

class LwsClient final : public LoopClient {
 public:
  // Closing in the destructor's body, while the members still exist, matters because destroying
  // the context can call Callback, which uses them.
  ~LwsClient() override { Close(); }

  bool Open(const RawTarget& target, std::string* error) {
    // The log level is global to the process, so a static initialiser sets it just once, however
    // many clients are opened.
    static const bool quiet = [] {
      lws_set_log_level(0, nullptr);
      return true;
    }();
    (void)quiet;
    _Hello = Hello(target);
    _Protocols[0].name = "bench";
    _Protocols[0].callback = &LwsClient::Callback;
    _Protocols[0].rx_buffer_size = 64 * 1024;
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = _Protocols;
    // Callback is static and gets the object back from this pointer through lws_context_user.
    info.user = this;
    info.gid = -1;
    info.uid = -1;
    _Context = lws_create_context(&info);
    if (_Context == nullptr) {
      if (error != nullptr) *error = "libwebsockets: no context";
      return false;
    }
    const std::string host = "127.0.0.1:" + std::to_string(target.port);
    lws_client_connect_info ci{};
    ci.context = _Context;
    ci.address = "127.0.0.1";
    ci.port = target.port;
    ci.path = "/api/socket";
    ci.host = host.c_str();
    ci.origin = host.c_str();
    // Binds the connection to the "bench" entry of _Protocols, and so to Callback, without
    // offering a subprotocol to the server.
    ci.local_protocol_name = "bench";
    if (lws_client_connect_via_info(&ci) == nullptr) {
      if (error != nullptr) *error = "libwebsockets: connect not started";
      return false;
    }
    return AwaitReady(error);
  }

  void Close() override {
    // The pointer is cleared before the destroy call, so a second Close, such as the destructor's
    // after an explicit one, does nothing, and Turn returns false from then on.
    if (_Context != nullptr) lws_context_destroy(std::exchange(_Context, nullptr));
  }

 private:
  bool Turn() override { return _Context != nullptr && lws_service(_Context, 0) >= 0; }

  static int Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, std::size_t len) {
    lws_context* context = lws_get_context(wsi);
    auto* self = context != nullptr ? static_cast<LwsClient*>(lws_context_user(context)) : nullptr;
    if (self == nullptr) return 0;
    switch (reason) {
      case LWS_CALLBACK_CLIENT_ESTABLISHED:
        // The library wants writes made from its writeable callback, so the hello is only
        // requested here and sent in the next case.
        lws_callback_on_writable(wsi);
        break;
      case LWS_CALLBACK_CLIENT_WRITEABLE:
        if (!self->_HelloSent) {
          self->_HelloSent = true;
          // lws_write puts the frame header in the LWS_PRE bytes in front of the text. For a hello
          // of 80 bytes the buffer holds LWS_PRE + 80, and n is 80.
          std::string buffer(LWS_PRE, '\0');
          buffer += self->_Hello;
          const std::size_t n = self->_Hello.size();
          // The size is cast to int so that an error result of -1 compares as less than n;
          // compared as unsigned it would look like a huge count.
          if (lws_write(wsi, reinterpret_cast<unsigned char*>(&buffer[LWS_PRE]), n,
                        LWS_WRITE_TEXT) < static_cast<int>(n)) {
            self->_Frames.ended = true;
            return -1;
          }
        }
        break;
      case LWS_CALLBACK_CLIENT_RECEIVE:
        if (lws_frame_is_binary(wsi)) break;
        // A message in one piece is parsed straight from the library's buffer. One in three pieces
        // fails this test each time: all three are appended to _Partial, and the third, being
        // final, has the whole parsed.
        if (lws_is_first_fragment(wsi) && lws_is_final_fragment(wsi)) {
          self->_Frames.OnText(static_cast<const char*>(in), len);
          break;
        }
        self->_Partial.append(static_cast<const char*>(in), len);
        if (lws_is_final_fragment(wsi)) {
          self->_Frames.OnText(self->_Partial.data(), self->_Partial.size());
          self->_Partial.clear();
        }
        break;
      case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      case LWS_CALLBACK_CLIENT_CLOSED:
        self->_Frames.ended = true;
        break;
      default:
        break;
    }
    return 0;
  }

  // The second entry stays zeroed and marks the end of the list for the library.
  lws_protocols _Protocols[2]{};
  lws_context* _Context = nullptr;
  std::string _Hello;
  bool _HelloSent = false;
  std::string _Partial;
};

}  // namespace

const char* PeerName(PeerLibrary library) {
  return library == PeerLibrary::kWebsocketpp ? "websocketpp" : "libwebsockets";
}

std::unique_ptr<RawClient> ConnectPeerClient(PeerLibrary library, const RawTarget& target,
                                             std::string* error) {
  // Exceptions from the libraries or from building the hello become a null result with a reason,
  // so callers need only one check.
  try {
    if (target.tls) {
      if (error != nullptr) *error = "TLS is not supported by the peers";
      return nullptr;
    }
    if (library == PeerLibrary::kWebsocketpp) {
      auto client = std::make_unique<WsppClient>();
      if (!client->Open(target, error)) return nullptr;
      return client;
    }
    auto client = std::make_unique<LwsClient>();
    // On failure the client is destroyed on return, and its destructor frees any context that Open
    // had created.
    if (!client->Open(target, error)) return nullptr;
    return client;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return nullptr;
  }
}

}  // namespace zor::bench
