#include "RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace zor_test {
namespace {

// Returns a connected descriptor that the caller must close, or -1.
int ConnectLoopback(std::uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connect because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop continues from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE that
// would end the process.
bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 11, hence the minimum of 12 bytes.
// atoi stops at the space after it.
int StatusOf(const std::string& received) {
  if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12) return 0;
  return std::atoi(received.c_str() + 9);
}

}  // namespace

HttpReply HttpExchange(std::uint16_t port, const std::string& request) {
  HttpReply reply;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return reply;
  // The limit applies to each recv, not to the whole exchange. When it runs out, recv fails, the
  // loop ends and whatever arrived is still parsed.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  if (SendAll(fd, request)) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  reply.status = StatusOf(received);
  // Without a blank line the header text and body stay empty, though the status may already be
  // set.
  const std::size_t end = received.find("\r\n\r\n");
  if (end != std::string::npos) {
    reply.headerText = received.substr(0, end);
    reply.body = received.substr(end + 4);
  }
  return reply;
}

RawStream::~RawStream() {
  if (_fd >= 0) close(_fd);
}

bool RawStream::Open(std::uint16_t port, const std::string& request, int receiveBuffer) {
  _fd = ConnectLoopback(port, receiveBuffer);
  return _fd >= 0 && SendAll(_fd, request);
}

bool RawStream::ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each search looks only at what it can find that the last one did not see: a stream of
  // megabytes is searched once.
  std::size_t from = _seen;
  for (;;) {
    const std::size_t found = _received.find(text, from);
    if (found != std::string::npos) {
      _seen = found + text.size();
      return true;
    }
    // Steps back by the length of the text so that a match split between two reads is found: with
    // 10 bytes received and a 4-byte text, the next search starts at 6. The max keeps it from
    // going back before _seen, where text was already matched by an earlier call.
    from = std::max(from, _received.size() - std::min(_received.size(), text.size()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{_fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    _received.append(buffer, static_cast<std::size_t>(n));
  }
}

// Bytes that arrive while waiting are kept, and _seen does not move, so a later ReadUntil can
// still find text in them. A failed recv, such as a reset, counts as the end too.
bool RawStream::WaitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{_fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    _received.append(buffer, static_cast<std::size_t>(n));
  }
}

// Content-Length counts bytes and is sent for an empty body as 0.
HttpReply Http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body, const std::string& extraHeaders) {
  return HttpExchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n" + extraHeaders +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

RawWebSocket::~RawWebSocket() {
  if (_fd >= 0) close(_fd);
}

int RawWebSocket::Open(std::uint16_t port, const std::string& target,
                       const std::string& extraHeaders, int receiveBuffer) {
  _fd = ConnectLoopback(port, receiveBuffer);
  if (_fd < 0) return 0;
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n" +
                              extraHeaders + "\r\n";
  if (!SendAll(_fd, request)) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string received;
  // Taking one byte at a time stops exactly after the blank line, so frames that arrived together
  // with the answer stay in _pending for Read.
  while (received.find("\r\n\r\n") == std::string::npos) {
    std::string more;
    if (!ReadBytes(1, more, deadline)) return StatusOf(received);
    received += more;
  }
  return StatusOf(received);
}

bool RawWebSocket::Send(const std::string& payload, int opcode) {
  // The high bit marks a final frame: each call sends a whole message, never a fragment.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::size_t size = payload.size();
  // Sizes up to 125 fit in the length byte. Above that, 126 announces two length bytes and 127
  // eight, high byte first: 300 is sent as 126, 0x01, 0x2c. The 0x80 bit says that a mask follows.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  std::mt19937 rng(std::random_device{}());
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng() & 0xff);
  frame.append(mask, 4);
  for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return _fd >= 0 && SendAll(_fd, frame);
}

// Gives exactly `count` bytes or none: on failure `out` is untouched and a partial read stays in
// _pending. Bytes already buffered are returned even past the deadline, and a count of 0, as for
// an empty payload, succeeds at once.
bool RawWebSocket::ReadBytes(std::size_t count, std::string& out,
                             std::chrono::steady_clock::time_point deadline) {
  while (_pending.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || _fd < 0) return false;
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Set only here, which lets WaitForEnd tell a finished connection from a timeout.
      _ended = true;
      return false;
    }
    _pending.append(buffer, static_cast<std::size_t>(n));
  }
  out = _pending.substr(0, count);
  _pending.erase(0, count);
  return true;
}

std::optional<RawWebSocket::Frame> RawWebSocket::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Frame message;
  for (bool first = true;; first = false) {
    std::string head;
    if (!ReadBytes(2, head, deadline)) return std::nullopt;
    const bool fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    const int opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    std::uint64_t size = static_cast<unsigned char>(head[1]) & 0x7f;
    const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extended > 0) {
      std::string bytes;
      if (!ReadBytes(extended, bytes, deadline)) return std::nullopt;
      size = 0;
      // The cast to unsigned keeps bytes from 0x80 up from being sign-extended: 0x01, 0x2c gives
      // 300.
      for (const char c : bytes) size = (size << 8) | static_cast<unsigned char>(c);
    }
    std::string payload;
    if (!ReadBytes(static_cast<std::size_t>(size), payload, deadline)) return std::nullopt;
    // Later fragments carry opcode 0, so the message keeps the type of its first frame.
    if (first) message.opcode = opcode;
    message.payload += payload;
    // A close frame is answered, as WebSocket asks, so that the server can finish its close.
    if (opcode == 8) Send(payload.substr(0, 2), 8);
    if (fin) return message;  // a message may come in fragments
  }
}

bool RawWebSocket::WaitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Going through Read means that a close frame gets its answer while waiting.
  while (!_ended && std::chrono::steady_clock::now() < deadline) {
    Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now()));
  }
  return _ended;
}

// The text is 2 * depth bytes long; depth 3 gives "[[[]]]" and 0 an empty string.
std::string NestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace zor_test
