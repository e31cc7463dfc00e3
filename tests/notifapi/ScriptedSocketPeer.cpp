/*
 * Plays the server side of WebSocket connections over loopback TCP, on one background thread that
 * accepts a client, serves it until it ends, then accepts the next. Test threads never touch a
 * connection's socket: they change the queues and the stop flag under _Mu, and where the thread
 * must react at once they also write a byte to a pipe that it polls beside its socket. On a
 * connection the order is fixed: HTTP upgrade, the client's first text frame, the scripted answer,
 * and only then the queued frames.
 */
#include "ScriptedSocketPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace notif_test {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false return; without it SIGPIPE could end the test process.
bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Proves to the client that its upgrade request was understood: SHA-1 over the key and the
// protocol's fixed text, in base64. The 20-byte digest gives 28 characters and a terminating null,
// which fit the 64-byte buffer.
std::string AcceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// A server's frame: final, unmasked.
std::string Frame(unsigned opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  // The length takes the shortest form: 5 bytes are written as 5, while 300 becomes 126, 1, 44,
  // high byte first.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out + payload;
}

// Takes one complete client frame off the front of `in`; false when it is not all there yet.
bool TakeFrame(std::string& in, unsigned& opcode, std::string& payload) {
  // Each early false leaves `in` as it was, so the caller can append more bytes and try again from
  // the start of the frame.
  if (in.size() < 2) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  opcode = byte(0) & 0x0f;
  const bool masked = (byte(1) & 0x80) != 0;
  std::size_t length = byte(1) & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    if (in.size() < 4) return false;
    length = (static_cast<std::size_t>(byte(2)) << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (in.size() < 10) return false;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  // The four mask bytes lie between the length and the payload. A masked frame with a 2-byte
  // payload therefore takes 2 + 4 + 2 = 8 bytes.
  const std::size_t maskAt = at;
  if (masked) at += 4;
  if (in.size() < at + length) return false;
  payload = in.substr(at, length);
  if (masked) {
    // Reads the mask out of `in`, so it has to run before the erase below.
    for (std::size_t i = 0; i < length; ++i) payload[i] ^= in[maskAt + i % 4];
  }
  in.erase(0, at + length);
  return true;
}

}  // namespace

// The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads it
// back. The thread starts last, when the descriptors it polls exist. As the socket already
// listens, a client may connect as soon as the constructor returns.
ScriptedSocketPeer::ScriptedSocketPeer(std::string answer, bool closeAfterAnswer)
    : _Answer(std::move(answer)), _CloseAfterAnswer(closeAfterAnswer) {
  _ListenFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (_ListenFd < 0 || bind(_ListenFd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(_ListenFd, 8) != 0 ||
      getsockname(_ListenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe(_WakePipe) != 0) {
    throw std::runtime_error("scripted peer: cannot listen");
  }
  _Port = ntohs(address.sin_port);
  _Thread = std::thread([this] { Serve(); });
}

// _Stop is set before the wake-up, so the woken thread finds it. The join comes before the closes
// because the thread still polls these descriptors until it returns.
ScriptedSocketPeer::~ScriptedSocketPeer() {
  {
    std::lock_guard<std::mutex> lock(_Mu);
    _Stop = true;
  }
  Wake();
  _Thread.join();
  close(_ListenFd);
  close(_WakePipe[0]);
  close(_WakePipe[1]);
}

std::string ScriptedSocketPeer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(_Port);
}

void ScriptedSocketPeer::SendText(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(_Mu);
    // Even an empty text makes a frame of two header bytes, so it can't be mistaken for the empty
    // string that Drop queues.
    _Outgoing.push_back(Frame(0x1, text));
  }
  Wake();
}

void ScriptedSocketPeer::Drop() {
  {
    std::lock_guard<std::mutex> lock(_Mu);
    _Outgoing.emplace_back();
  }
  Wake();
}

// Needs no Wake: the queue is looked at only when a hello has arrived.
void ScriptedSocketPeer::AnswerNextHello(const std::string& answer) {
  std::lock_guard<std::mutex> lock(_Mu);
  _Answers.push_back(answer);
}

std::vector<std::string> ScriptedSocketPeer::HelloTexts() const {
  std::lock_guard<std::mutex> lock(_Mu);
  return _HelloTexts;
}

std::size_t ScriptedSocketPeer::Connections() const {
  std::lock_guard<std::mutex> lock(_Mu);
  return _Connections;
}

std::size_t ScriptedSocketPeer::Pings() const {
  std::lock_guard<std::mutex> lock(_Mu);
  return _Pings;
}

std::size_t ScriptedSocketPeer::Hellos() const {
  std::lock_guard<std::mutex> lock(_Mu);
  return _Hellos;
}

// Returns at once if the count is already reached, and false if the timeout passes first.
bool ScriptedSocketPeer::WaitForHellos(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_Mu);
  return _Cv.wait_for(lock, timeout, [&] { return _Hellos >= count; });
}

// The byte stays in the pipe until it is read, so a wake-up sent while the thread is not in poll
// is not lost.
void ScriptedSocketPeer::Wake() {
  const char c = 0;
  [[maybe_unused]] const ssize_t n = write(_WakePipe[1], &c, 1);
}

void ScriptedSocketPeer::Serve() {
  for (;;) {
    pollfd fds[2] = {{_ListenFd, POLLIN, 0}, {_WakePipe[0], POLLIN, 0}};
    poll(fds, 2, -1);
    if (fds[1].revents != 0) {
      char drain[64];
      [[maybe_unused]] const ssize_t n = read(_WakePipe[0], drain, sizeof drain);
    }
    {
      std::lock_guard<std::mutex> lock(_Mu);
      if (_Stop) return;
    }
    if (fds[0].revents == 0) continue;
    const int fd = accept(_ListenFd, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> lock(_Mu);
      ++_Connections;
      // Frames left from an earlier connection, or queued before this one was accepted, must not
      // reach the new client.
      _Outgoing.clear();
    }
    ServeConnection(fd);
    close(fd);
  }
}

void ScriptedSocketPeer::ServeConnection(int fd) {
  std::string in;
  bool upgraded = false;
  bool answered = false;
  for (;;) {
    // Outgoing frames first, once the hello is answered.
    if (answered) {
      // The queue is emptied under the lock but sent without it, so a slow send does not hold up
      // SendText or the counters.
      std::deque<std::string> out;
      {
        std::lock_guard<std::mutex> lock(_Mu);
        out.swap(_Outgoing);
      }
      for (const std::string& frame : out) {
        if (frame.empty() || !SendAll(fd, frame)) return;
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {_WakePipe[0], POLLIN, 0}};
    poll(fds, 2, -1);
    if (fds[1].revents != 0) {
      char drain[64];
      [[maybe_unused]] const ssize_t n = read(_WakePipe[0], drain, sizeof drain);
    }
    {
      std::lock_guard<std::mutex> lock(_Mu);
      if (_Stop) return;
    }
    if (fds[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    in.append(buffer, static_cast<std::size_t>(n));

    if (!upgraded) {
      // The request may arrive in pieces. Whatever follows the blank line stays in `in` and is
      // read below as frames.
      const std::size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      const std::string name = "Sec-WebSocket-Key: ";
      std::size_t at = head.find(name);
      if (at == std::string::npos) return;
      at += name.size();
      // If the key is the last header, no line end follows it in `head`, and the huge count makes
      // substr take the rest.
      const std::string key = head.substr(at, head.find("\r\n", at) - at);
      if (!SendAll(fd,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                       AcceptKey(key) + "\r\n\r\n")) {
        return;
      }
      upgraded = true;
    }
    unsigned opcode = 0;
    std::string payload;
    while (TakeFrame(in, opcode, payload)) {
      if (opcode == 0x9) {  // ping
        {
          std::lock_guard<std::mutex> lock(_Mu);
          ++_Pings;
        }
        if (!SendAll(fd, Frame(0xA, payload))) return;
      } else if (opcode == 0x8) {  // close
        SendAll(fd, Frame(0x8, payload.substr(0, 2)));
        return;
      } else if (opcode == 0x1 && !answered) {
        // Only the first text frame counts as the hello; later ones are taken off the buffer and
        // ignored.
        std::string answer = _Answer;
        {
          std::lock_guard<std::mutex> lock(_Mu);
          if (!_Answers.empty()) {
            answer = std::move(_Answers.front());
            _Answers.pop_front();
          }
          _HelloTexts.push_back(payload);
        }
        if (!SendAll(fd, Frame(0x1, answer))) return;
        {
          std::lock_guard<std::mutex> lock(_Mu);
          // Counted after the send, so a test that waited for the hello knows its answer was
          // handed to the socket.
          ++_Hellos;
        }
        _Cv.notify_all();
        if (_CloseAfterAnswer) return;
        answered = true;
      }
    }
  }
}

}  // namespace notif_test
