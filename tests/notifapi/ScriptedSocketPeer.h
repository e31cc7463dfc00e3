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
#include <vector>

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
  // Once the frames queued before it are sent, cuts the current connection without a close
  // frame, as a lost link would.
  void Drop();
  // The answer to the next hello in place of the constructor's (one per call, in order).
  void AnswerNextHello(const std::string& answer);

  std::size_t Connections() const;
  std::size_t Pings() const;
  // Hellos answered so far, and their texts.
  std::size_t Hellos() const;
  std::vector<std::string> HelloTexts() const;
  bool WaitForHellos(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  void ServeConnection(int fd);
  void Wake();

  const std::string _Answer;
  const bool _CloseAfterAnswer;
  int _ListenFd = -1;
  int _WakePipe[2] = {-1, -1};
  std::uint16_t _Port = 0;

  mutable std::mutex _Mu;
  mutable std::condition_variable _Cv;
  std::deque<std::string> _Outgoing;     // guarded by _Mu; an empty one drops the connection
  std::deque<std::string> _Answers;      // guarded by _Mu
  std::vector<std::string> _HelloTexts;  // guarded by _Mu
  std::size_t _Connections = 0;          // guarded by _Mu
  std::size_t _Pings = 0;                // guarded by _Mu
  std::size_t _Hellos = 0;               // guarded by _Mu
  bool _Stop = false;                    // guarded by _Mu
  std::thread _Thread;
};

}  // namespace notif_test
