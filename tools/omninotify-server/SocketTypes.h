// What every file of the server's sockets shares: the Boost names, the streams (plain and, where
// OpenSSL is, TLS) and the deadlines that HTTP and WebSocket sessions both keep. The sockets are
// Boost.Beast's, which no file of the server outside them sees (Transport.h is their face).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#if ZOR_DEVSERVER_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

#include <chrono>
#include <optional>
#include <string>

#include "DevServer.h"

namespace zor::devserver::sockets {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using PlainStream = beast::tcp_stream;

// TLS is OpenSSL's: a build without it (Windows) has neither its stream nor its context, and a
// server asked for TLS there refuses to start.
#if ZOR_DEVSERVER_TLS
namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using TlsContext = ssl::context;
#else
struct TlsStream {};   // never made
struct TlsContext {};  // never made
#endif

// The server's certificate chain and key; false with the reason when they did not load (or when
// the build has no TLS). Tls.cpp.
bool LoadTls(std::optional<TlsContext>& context, const ServerOptions& options, std::string* why);

constexpr std::chrono::seconds kHttpTimeout{30};
constexpr std::chrono::seconds kHandshakeTimeout{10};

}  // namespace zor::devserver::sockets
