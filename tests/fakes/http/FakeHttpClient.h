// A scripted stand-in for ZORHttpClient in unit tests.
//
// Linking zor_fake_http instead of ZORHttpClient gives every client object the behaviour of the
// current script and records what each one was asked to do. Records and script are guarded by
// one lock, so clients may work on any number of threads; a test reads the records once the
// calls it made have returned.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorfake {

struct HttpHeaderCall {
  std::string line;
  unsigned long flags = 0;
  bool accepted = false;
};

struct HttpPostCall {
  std::string url;
  int wait = 0;
  bool bodyNull = false;
  std::string body;  // the `length` bytes given
  unsigned long long length = 0;
  int format = 0;
  // What the out-parameters held when Post was called.
  bool statusWasZero = false;
  bool responseWasNull = false;
  bool responseLengthWasZero = false;
};

// One client object, from construction to destruction.
struct HttpClientRecord {
  bool userAgentNull = false;
  std::string userAgent;
  short retries = 0;
  short keepAlive = 0;
  std::vector<HttpHeaderCall> headers;  // every AddRequestHeaders call, refused ones too
  std::vector<HttpPostCall> posts;
  bool destroyed = false;
};

struct HttpScript {
  // 1-based number of the AddRequestHeaders call (per client) that is refused; 0 refuses none.
  int refuseHeaderCall = 0;
  // Post's result: 0 succeeds, a negative value fails.
  int postResult = 0;
  // The text Post hands back through its response parameter (allocated with new[]), on
  // success and failure alike; none leaves the parameter untouched.
  std::optional<std::string> response = std::string("{}");
  // What Post writes through its two int out-parameters.
  int status = 200;
};

// Forgets every record and installs `script` for the clients made from now on.
void HttpFakeReset(const HttpScript& script = HttpScript());
// A copy of the records, in the order the clients were made.
std::vector<HttpClientRecord> HttpFakeClients();
// Clients constructed and not yet destroyed.
int HttpFakeLiveClients();

}  // namespace zorfake
