// The seam between the session (NotifSession.cpp: protocol, reconnection, liveness, delivery,
// all of it the same on every system) and the WebSocket stack that carries it: Beast on OpenSSL
// (NotifBeast.cpp, Linux) or WinHTTP (NotifWinHttpTransport.cpp and NotifWinHttpSocket.cpp,
// Windows). One backend per build.
//
// A Transport is one session's: its event loop, run by the session's I/O thread, and whatever
// the stack shares between the session's connections (a TLS context, a WinHTTP session). Every
// callback of the interfaces below runs on that loop's thread, one at a time, and so does every
// call into them, except where it says "any thread".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NotifUrl.h"

namespace qem::notif {

struct TransportOptions {
  SocketEndpoint endpoint;
  std::size_t maxMessageBytes = 0;  // a larger incoming message fails the connection
  // A bound for the stack's own timeouts of the opening, where it has them; the session's
  // timer bounds the opening in any case.
  std::chrono::milliseconds connectTimeout{10000};
  // zor::settings::TrustFile(): the PEM file whose CAs, and no others, anchor the server's
  // chain. Otherwise the system's trust store.
  std::optional<std::string> caFile;
};

// What a connection reports to the session. After WebSocket::Close or Abort, nothing more.
class SocketEvents {
 public:
  // The opening handshake is done (TCP, TLS with the server's certificate checked, the
  // WebSocket upgrade), or failed, with a reason fit for the log.
  virtual void OnOpened(bool ok, const std::string& why) = 0;
  // One whole text message, valid during the call. False: read nothing more until
  // ResumeReading.
  virtual bool OnText(std::string_view text) = 0;
  // Anything else arrived (a binary message, a ping, a pong): the server is alive.
  virtual void OnSignOfLife() = 0;
  // What had arrived has been handed over; the connection now waits for the network.
  virtual void OnBurstEnd() = 0;
  // The connection is gone: a read or a send failed, the server closed it. Reported once, after
  // OnOpened(true) or instead of it.
  virtual void OnFailed(const std::string& why) = 0;
  // A message broke the rules (too large, not UTF-8) and the connection was closed for it:
  // reported in place of OnFailed.
  virtual void OnRefused(const std::string& why) = 0;

  virtual ~SocketEvents() = default;
};

// One WebSocket connection, opened once.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Starts the opening handshake; OnOpened tells how it ended. The session bounds it with a
  // timer of its own and calls Abort when that passes.
  virtual void Open() = 0;
  // Sends one text message; a failure is reported through OnFailed.
  virtual void SendText(const std::string& text) = 0;
  // Reads messages, one after the other, until OnText answers false.
  virtual void StartReading() = 0;
  virtual void ResumeReading() = 0;
  // Whether Ping does anything: a stack that cannot send pings (WinHTTP) relies on the
  // protocol's heartbeat and on transport errors instead.
  virtual bool CanPing() const = 0;
  // Sends a ping unless one is outstanding; a failure is reported through OnFailed.
  virtual void Ping() = 0;
  // Close frame with code 1000, a bounded wait for the server's, then the connection goes.
  virtual void Close() = 0;
  // Ends the connection at once, a pending receive included.
  virtual void Abort() = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Calls `fire` once `after` has passed, unless cancelled or started again first.
  virtual void Start(std::chrono::milliseconds after, std::function<void()> fire) = 0;
  virtual void StartAt(std::chrono::steady_clock::time_point at, std::function<void()> fire) = 0;
  virtual void Cancel() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sets up what the connections share (the trust store, for TLS). False, with the reason,
  // when that failed; nothing can be opened then. Called once, before Run.
  virtual bool Prepare(std::string& why) = 0;
  // Any thread: `fn` runs on the loop's thread. What is posted after Finish may be dropped.
  virtual void Post(std::function<void()> fn) = 0;
  virtual std::unique_ptr<Timer> MakeTimer() = 0;
  virtual std::shared_ptr<WebSocket> NewSocket(SocketEvents& events) = 0;
  // One turn of the loop: waits for an event and runs its handler. False once Finish has been
  // called and every connection has gone (a closing one ends its close handshake first,
  // bounded): the loop has ended. The session's two threads call it, one at a time, never
  // both at once (NotifDelivery.h).
  virtual bool RunOne() = 0;
  virtual void Finish() = 0;
};

std::unique_ptr<Transport> MakeTransport(const TransportOptions& options);

}  // namespace qem::notif
