// The benchmarks' own WebSocket peers on Boost.Beast, behind a small interface so that Beast
// is compiled once, in BeastPeers.cpp:
//
// - RawClient: what a component could write instead of using the module, a plain synchronous
//   Beast client that speaks the notification protocol (hello, "ready", notification frames
//   parsed with nlohmann/json). It is the baseline of the latency, throughput, connect and
//   memory measurements.
// - BulkServer: a notification server reduced to the protocol's minimum that, on request,
//   writes a run of pre-encoded notification frames in large chunks, so that a throughput
//   measurement is bound by the client and not by the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zor::bench {

struct RawTarget {
  std::uint16_t port = 0;  // on 127.0.0.1
  bool tls = false;
  std::string caFile;  // PEM file of the CA to trust, for TLS
  std::string user = "bench-raw";
};

class RawClient {
 public:
  virtual ~RawClient() = default;
  // Blocks until the next notification frame and gives its key and payload; false when the
  // connection ended or failed. Other frames are skipped.
  virtual bool Next(std::string& key, std::string& payload) = 0;
  // The event-driven form of the same loop, as a client that also needs timers would write it
  // (and as the notification library reads): async_read on an io_context run by the calling
  // thread, `onNotification` for each notification until it returns false. False when the
  // connection ended first.
  virtual bool ReadAsync(const std::function<bool(const std::string& key,
                                                  const std::string& payload)>& onNotification) = 0;
  // Close handshake, then the socket is closed. Not to be called while Next runs.
  virtual void Close() = 0;
  // From the next ReadAsync on, a ping every `interval` (zero: none), as the notification
  // library sends them: for comparing what an idle connection costs. Only the raw Beast client
  // pings; the other clients leave that to their library.
  virtual void PingEvery(std::chrono::milliseconds interval) { (void)interval; }
};

// TCP connect (TCP_NODELAY), TLS when asked (a fresh context that trusts target.caFile, as a
// first connection of a process would make), WebSocket handshake on "/api/socket", hello, and
// the wait for "ready". Null with a reason in *error when any step fails.
std::unique_ptr<RawClient> ConnectRawClient(const RawTarget& target, std::string* error);

class BulkServer {
 public:
  // Listening on 127.0.0.1 with a free port when the constructor returns; serves one client
  // at a time. Throws std::runtime_error when it cannot listen.
  BulkServer();
  ~BulkServer();
  BulkServer(const BulkServer&) = delete;
  BulkServer& operator=(const BulkServer&) = delete;

  // "http://127.0.0.1:PORT", the form of URL the module derives its socket URL from.
  std::string BaseUrl() const;
  std::uint16_t Port() const;

  // Waits until a client has been told "ready", then has `count` notification frames written
  // to it: `count - 1` with `payload` and a last one with the payload "end", all with `key`.
  // Returns at once after that starts; false when no client came within `timeout`.
  bool Blast(std::size_t count, const std::string& key, const std::string& payload,
             std::chrono::milliseconds timeout);
  // Clients that connect from now on are told a session in "ready", and their notifications
  // carry numbers in it (seq 1, 2, ...), as from a server that resumes sessions.
  void SetNumbered(bool numbered);

 private:
  class Impl;
  std::unique_ptr<Impl> _Impl;
};

}  // namespace zor::bench
