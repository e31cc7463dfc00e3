// The development server's sockets, on Boost.Beast, which no other file of the server sees: the
// listening socket, TLS, the HTTP sessions that carry requests to the routes and their answers
// back, the WebSocket sessions of the notification clients, which the subscription book reaches
// through their links, and the event streams that push the state to the console.
//
// Every socket, every session and the acceptor belong to one I/O thread, an implicit strand.
// The member functions may be called from any thread, except that Listen, Run and Stop must not
// race with each other or with the other calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DevServer.h"
#include "Routes.h"
#include "ServerLog.h"
#include "SubscriptionBook.h"

namespace zor::devserver {

class Transport {
 public:
  virtual ~Transport() = default;

  // Loads the certificate, when there is one, and binds (with SO_REUSEADDR, so that a restarted
  // server gets its old port back); false with a reason in *error when either failed.
  virtual bool Listen(std::string* error) = 0;
  // "http://127.0.0.1:PORT" or "https://...", once listening.
  virtual const std::string& BaseUrl() const = 0;
  virtual std::uint16_t Port() const = 0;
  // Starts accepting on the I/O thread, each request answered by `routes` (which outlives the
  // transport).
  virtual void Run(const Routes& routes) = 0;
  // Closes every connection (WebSockets with a close frame, bounded) and joins the I/O thread.
  // The destructor does it too.
  virtual void Stop() = 0;

  // While silent, the I/O thread stands still (TestingDevServer::SetSilent).
  virtual void SetSilent(bool silent) = 0;

  // The book has changed: the open event streams get the new state. From any thread, cheap when
  // no stream is open; changes close together are sent as one.
  virtual void StateChanged() = 0;
};

// `options` normalized; they, the book and the log outlive the transport.
std::unique_ptr<Transport> MakeBeastTransport(const ServerOptions& options, SubscriptionBook& book,
                                              const ServerLog& log);

}  // namespace zor::devserver
