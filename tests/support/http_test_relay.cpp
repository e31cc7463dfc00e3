// The test server for test programs that cannot run it themselves (http_test_wire.h): a Linux
// program, started by a ctest fixture, that runs HttpTestServer and TestPki on their behalf on
// 127.0.0.1 and relays each request to the test program, whose handler decides the reply.
//
//   zor_http_test_relay <state directory>
// writes the control port to <state directory>/port once it listens, and serves until it is
// ended (at the latest after an hour, so that a test run that died leaves nothing behind).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http_test_server.h"
#include "http_test_wire.h"
#include "test_pki.h"

namespace {

using zor_test::wire::Message;

// Wraps a socket as two functions that move exactly `size` bytes or return false; recv and send
// may handle fewer at a time, hence the loops. The descriptor is only borrowed: Serve closes it.
zor_test::wire::Stream StreamOf(int fd) {
  return {[fd](char* data, std::size_t size) {
            while (size > 0) {
              const ssize_t got = ::recv(fd, data, size, 0);
              if (got < 0 && errno == EINTR) continue;
              // 0 means that the peer closed, which counts as failure even when part of the data
              // has arrived.
              if (got <= 0) return false;
              data += got;
              size -= static_cast<std::size_t>(got);
            }
            return true;
          },
          [fd](const char* data, std::size_t size) {
            while (size > 0) {
              // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the
              // whole relay with all its servers.
              const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
              if (sent < 0 && errno == EINTR) continue;
              if (sent <= 0) return false;
              data += sent;
              size -= static_cast<std::size_t>(sent);
            }
            return true;
          }};
}

// One relayed server: its handler asks the test program over the connection.
class RelayedServer {
 public:
  explicit RelayedServer(int fd) : _Stream(StreamOf(fd)) {}

  // Runs one server for as long as the connection lasts. The start message holds a certificate
  // chain at 1 and a key at 2; with fewer than 3 fields or an empty chain the server speaks plain
  // HTTP. The answer is "ok" and the port, and from then on this thread reads messages while the
  // server's thread calls Ask.
  void Serve(const Message& start) {
    zor_test::HttpTlsFiles tls;
    const bool secure = start.size() >= 3 && !start[1].empty();
    if (secure) tls = {start[1], start[2]};
    zor_test::HttpTestServer server(
        [this](const zor_test::HttpRequestRecord& record) { return Ask(record); },
        secure ? &tls : nullptr);
    if (!Send({"ok", std::to_string(server.Port())})) return;
    for (;;) {
      std::optional<Message> message = zor_test::wire::Read(_Stream);
      if (!message || message->empty()) break;
      if ((*message)[0] == "reply") {
        std::lock_guard<std::mutex> lock(_Mutex);
        // Field 0 is the word "reply", so the reply itself is read from field 1 on.
        _Reply = zor_test::wire::ReplyFrom(*message, 1);
        _Changed.notify_all();
      } else if ((*message)[0] == "connections") {
        if (!Send({"connections", std::to_string(server.ConnectionCount())})) break;
      }
    }
    // Wakes an Ask that is still waiting; otherwise the server's destructor, which joins the
    // thread Ask runs on, could be held up for as long as 60 seconds. The lock is declared after
    // server and so is released before that destructor runs.
    std::lock_guard<std::mutex> lock(_Mutex);
    _Closed = true;
    _Changed.notify_all();
  }

 private:
  // Both the reading thread and the server's thread send, and the mutex keeps their messages from
  // mixing on the stream.
  bool Send(const Message& message) {
    std::lock_guard<std::mutex> lock(_WriteMutex);
    return zor_test::wire::Write(_Stream, message);
  }

  // Runs on the server's thread and blocks it until the test program replies. The old reply is
  // cleared before the request goes out, so that it cannot be taken for the new one. The lock is
  // free during the send; a reply that comes before the wait is still found by the condition. No
  // reply within 60 seconds, or a closed connection, closes the HTTP connection.
  zor_test::HttpScriptedReply Ask(const zor_test::HttpRequestRecord& record) {
    Message message{"request"};
    zor_test::wire::AppendRecord(message, record);
    std::unique_lock<std::mutex> lock(_Mutex);
    _Reply.reset();
    lock.unlock();
    if (!Send(message)) return zor_test::HttpScriptedReply::Close();
    lock.lock();
    if (!_Changed.wait_for(lock, std::chrono::seconds(60),
                           [this] { return _Reply.has_value() || _Closed; }) ||
        !_Reply) {
      return zor_test::HttpScriptedReply::Close();
    }
    return *_Reply;
  }

  zor_test::wire::Stream _Stream;
  std::mutex _WriteMutex;
  std::mutex _Mutex;
  std::condition_variable _Changed;
  // One slot is enough, since the server runs its handler on a single thread and so has one
  // request waiting at a time.
  std::optional<zor_test::HttpScriptedReply> _Reply;
  bool _Closed = false;
};

// Sends 13 fields: "ok", the two CA certificates, then a chain and a key for each of five servers,
// at 3 and 4 for the first and 11 and 12 for the last. The receiver depends on this order.
void ServePki(int fd) {
  const zor_test::wire::Stream stream = StreamOf(fd);
  zor_test::TestPki pki;
  Message files{"ok", pki.CaCertificate(), pki.OtherCaCertificate()};
  for (const zor_test::HttpTlsFiles* server :
       {&pki.Server(), &pki.WrongNameServer(), &pki.NoAltNameIpServer(),
        &pki.NoAltNameLocalhostServer(), &pki.LocalhostAltNameIpSubjectServer()}) {
    files.push_back(server->certificateChain);
    files.push_back(server->privateKey);
  }
  if (!zor_test::wire::Write(stream, files)) return;
  // Keeps pki alive until the client ends the connection; messages that still arrive are ignored.
  while (zor_test::wire::Read(stream)) {
  }
}

// The whole life of one connection's thread: the first message selects the service, and any other
// word just closes the connection. An exception that left this function would terminate the
// process, so it is reported here.
void Serve(int fd) {
  try {
    const std::optional<Message> start = zor_test::wire::Read(StreamOf(fd));
    if (start && !start->empty() && (*start)[0] == "pki") {
      ServePki(fd);
    } else if (start && !start->empty() && (*start)[0] == "server") {
      RelayedServer(fd).Serve(*start);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zor_http_test_relay: %s\n", e.what());
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zor_http_test_relay <state directory>\n");
    return 2;
  }
  ::alarm(3600);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address has port 0, so bind picks a free one and getsockname writes it back into address.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("zor_http_test_relay");
    return 1;
  }
  const std::string dir = argv[1];
  {
    // Written under another name and then renamed, so that whoever waits for the port file does
    // not find it empty or half written.
    std::ofstream out(dir + "/port.tmp");
    out << ntohs(address.sin_port) << "\n";
  }
  if (std::rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str()) != 0) return 1;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread(&Serve, fd).detach();
  }
}
