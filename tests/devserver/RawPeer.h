// Hand-made peers for the development server's tests: HTTP requests written byte for byte, and
// a WebSocket client that can do what no well-behaved library does (stay silent after the
// handshake, never read, send an arbitrary first frame). POSIX sockets, no Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zor_test {

struct HttpReply {
  int status = 0;          // 0: no answer came
  std::string headerText;  // everything before the blank line
  std::string body;
};

// One request on a connection of its own, written as it is; the reply is read to its end.
HttpReply HttpExchange(std::uint16_t port, const std::string& request);

// A request with `Host: 127.0.0.1:PORT` and `Connection: close`; `extraHeaders` are whole lines
// ending in "\r\n".
HttpReply Http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body = {}, const std::string& extraHeaders = {});

// A WebSocket client on a raw socket.
class RawWebSocket {
 public:
  struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close
    std::string payload;
  };

  RawWebSocket() = default;
  ~RawWebSocket();
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // Connects and sends the opening handshake; the status of the server's answer (101 when
  // upgraded), 0 when none came. A non-zero `receiveBuffer` shrinks the socket's receive
  // buffer before connecting, so that a client that stops reading soon stops the server's
  // writes.
  int Open(std::uint16_t port, const std::string& target = "/api/socket",
           const std::string& extraHeaders = {}, int receiveBuffer = 0);
  // One masked frame (text unless `opcode` says otherwise); false when it could not be written.
  bool Send(const std::string& payload, int opcode = 1);
  // The next message (its fragments joined), or nothing when the connection ended or `timeout`
  // passed first. A close frame is answered with one.
  std::optional<Frame> Read(std::chrono::milliseconds timeout);
  // True when the server closed the connection within `timeout` (after a close frame or not);
  // frames before the end are skipped.
  bool WaitForEnd(std::chrono::milliseconds timeout);

 private:
  bool ReadBytes(std::size_t count, std::string& out,
                 std::chrono::steady_clock::time_point deadline);

  int _fd = -1;
  std::string _pending;  // read beyond the handshake's answer
  bool _ended = false;
};

// A response read as it comes, for a stream that does not end by itself (the event stream).
class RawStream {
 public:
  RawStream() = default;
  ~RawStream();
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  // Connects and writes `request` as it is; false when either failed. A non-zero
  // `receiveBuffer` shrinks the socket's receive buffer first (RawWebSocket::Open).
  bool Open(std::uint16_t port, const std::string& request, int receiveBuffer = 0);
  // Reads until what was received since the last call holds `text` (true), the connection ended
  // or `timeout` passed (false). What was read, `text` included, is in Received().
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // True when the server closed the connection within `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout);
  const std::string& Received() const { return _received; }

 private:
  int _fd = -1;
  std::string _received;
  std::size_t _seen = 0;  // where the next ReadUntil looks from
};

// `depth` nested arrays around nothing: "[[[...]]]".
std::string NestedArrays(std::size_t depth);

}  // namespace zor_test
