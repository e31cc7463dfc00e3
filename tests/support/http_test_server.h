// A small HTTP and HTTPS server for tests: listens on 127.0.0.1 with an ephemeral port, records
// every request and answers as a scripted handler says. Its Beast code stays in the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zor_test {

struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::vector<std::string> headerLines;  // "Name: value" as received, in order
  std::string body;                      // the exact bytes
  std::size_t connection = 0;            // which connection it came on, counting from 1

  // The values of every header line with this name (compared without case), in order.
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

struct HttpScriptedReply {
  enum class Action {
    Respond,       // send status, headers and body
    NeverRespond,  // keep the connection open and say nothing until the client gives up
    CloseEarly,    // close the connection without an answer
    Raw,           // write `raw` as it is, then `rawRepeat` over and over (see Raw())
  };
  Action action = Action::Respond;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw;
  std::string rawRepeat;

  static HttpScriptedReply Status(int status, std::string body = {});
  static HttpScriptedReply Never();
  static HttpScriptedReply Close();
  // Writes `bytes` (status line, headers and whatever body they promise, or less) exactly as
  // given. Then, when `repeat` is empty, keeps the connection open and says nothing more until
  // the client gives up; otherwise writes `repeat` again and again until the client goes away.
  static HttpScriptedReply Raw(std::string bytes, std::string repeat = {});
};

// Called on the server's thread for each request, in the order they arrive.
using HttpHandler = std::function<HttpScriptedReply(const HttpRequestRecord&)>;

// PEM files of the server's certificate chain and private key.
struct HttpTlsFiles {
  std::string certificateChain;
  std::string privateKey;
};

class HttpTestServer {
 public:
  // Listening when the constructor returns; plain HTTP without `tls`. Throws
  // std::runtime_error when it cannot start.
  explicit HttpTestServer(HttpHandler handler, const HttpTlsFiles* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  unsigned short Port() const;
  // "http://127.0.0.1:<port>" or "https://..." followed by `target`.
  std::string Url(const std::string& target = "/") const;
  std::vector<HttpRequestRecord> Requests() const;
  std::size_t ConnectionCount() const;
  // Waits until at least `count` requests were recorded; false when `timeout` passed first.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _Impl;
};

// A port on 127.0.0.1 that is bound but not listening, so a connection to it is refused and no
// other program can take it while this object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  unsigned short Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _Impl;
};

}  // namespace zor_test
