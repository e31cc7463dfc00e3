// The test program's side of the relay (http_test_wire.h): its address comes from the
// environment variable ZOR_TEST_HTTP_RELAY, the Linux path of the file where the relay wrote
// its port. Used on Windows, where the Linux paths the relay names are reached through wine's
// drive Z:.
#pragma once

#include <memory>
#include <string>

#include "http_test_wire.h"

namespace zor_test::relay {

// A connection to the relay; throws std::runtime_error when there is none.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  const wire::Stream& Stream() const { return _Stream; }
  // Ends the connection, so that a read blocked on another thread returns.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> _Impl;
  wire::Stream _Stream;
};

std::string WindowsPath(const std::string& linuxPath);  // "/a/b" -> "Z:\a\b"
std::string LinuxPath(const std::string& windowsPath);  // "Z:\a\b" -> "/a/b"

}  // namespace zor_test::relay
