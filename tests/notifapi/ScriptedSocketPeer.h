// A WebSocket server for the library's tests where the development server cannot say what a test
// needs: it answers the hello with any text, sends any frame, and counts the client's pings.
// Plain sockets and a thread of its own on 127.0.0.1; one connection at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace notif_test {

class ScriptedSocketPeer {
 public:
  // `answer` is sent as a text frame in reply to the client's first frame, the hello; with
  // `closeAfterAnswer` the connection is then closed.
  explicit ScriptedSocketPeer(std::string answer = R"({"type":"ready"})",
                              bool closeAfterAnswer = false);
  ~ScriptedSocketPeer();
  ScriptedSocketPeer(const ScriptedSocketPeer&) = delete;
  ScriptedSocketPeer& operator=(const ScriptedSocketPeer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string BaseUrl() const;
  // Queues a text frame for the current connection (sent once its hello was answered).
  void SendText(const std::string& text);

  std::size_t Connections() const;
  std::size_t Pings() const;
  // Hellos answered so far.
  std::size_t Hellos() const;
  bool WaitForHellos(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  void ServeConnection(int fd);
  void Wake();

  const std::string answer_;
  const bool closeAfterAnswer_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> outgoing_;  // guarded by mu_
  std::size_t connections_ = 0;       // guarded by mu_
  std::size_t pings_ = 0;             // guarded by mu_
  std::size_t hellos_ = 0;            // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
  std::thread thread_;
};

}  // namespace notif_test
