// An HTTP proxy on 127.0.0.1 for tests of clients that tunnel through one (HTTP/1.1 CONNECT),
// run in-process on a thread of its own. It records what passes through it (each CONNECT's
// target and Proxy-Authorization, the bytes relayed each way) and can be told to refuse with a
// given status, to accept and never answer, or to demand credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zor_test {

class ConnectTestProxy {
 public:
  struct Request {
    std::string target;                        // "host:port" as the request line gives it
    std::optional<std::string> authorization;  // the Proxy-Authorization header's value
  };

  // Listens on a free port of 127.0.0.1; throws std::runtime_error when it cannot.
  ConnectTestProxy();
  // Closes every connection and stops its thread.
  ~ConnectTestProxy();
  ConnectTestProxy(const ConnectTestProxy&) = delete;
  ConnectTestProxy& operator=(const ConnectTestProxy&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT", with "user:password@" (written as given) before the address.
  std::string Url(const std::string& userinfo = {}) const;

  // From the next request on: every CONNECT is answered with `status` (not 2xx), and a short
  // body, instead of a tunnel.
  void Refuse(int status);
  // Reads the request and never answers, keeping the connection open.
  void Hang();
  // Opens a tunnel only for a request whose Proxy-Authorization is exactly `value`; others get
  // 407 with a Basic challenge.
  void RequireAuthorization(const std::string& value);

  // TCP connections accepted.
  std::size_t Connections() const;
  // The CONNECT requests read, in order.
  std::vector<Request> Requests() const;
  // Bytes relayed through tunnels, from the client to the server and back.
  std::uint64_t BytesToServer() const;
  std::uint64_t BytesToClient() const;
  // Waits until at least `count` requests have been read; false when the time ran out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The implementation's, declared here for its own helpers.
  struct State;
  struct Running;

 private:
  std::shared_ptr<State> _State;
  std::unique_ptr<Running> _Running;
};

}  // namespace zor_test
