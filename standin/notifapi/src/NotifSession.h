// The connection state behind a handle, shared by the C entry points (NotifApi.cpp) and the
// WebSocket machinery (NotifSession.cpp, the only file that includes Beast).
//
// Threads and locks
// -----------------
// Each handle owns a Core. Core::mu guards everything marked "guarded by Core::mu" below; it is
// never held while the user's handler runs, nor while blocking on I/O.
//
// A Session is one logical connection: it is opened synchronously on the thread that calls
// Connect, with the session's own io_context run on that thread, and once the server has said
// "ready" the same io_context is handed to a fresh I/O thread that reads, pings and reconnects
// after a loss until the session is closed. A second thread of the session's, the delivery
// thread, takes the notifications that the I/O thread has read from a bounded queue
// (NotifDelivery.h) and calls the handler, so that a handler that blocks holds up neither
// reading nor pings. A new Connect after a Disconnect makes a new Session; a closed one is
// never reused.
//
// The handler is called only by Core::Deliver, on the session's delivery thread. Deliver checks
// `closing` and marks `inHandler` under Core::mu before it calls the handler, so once a closer
// has set `closing` under that mutex no new handler call can begin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "NotifSettings.h"
#include "NotifUrl.h"
#include "notifapi/QEMOmniNotifApi.h"

namespace qem::notif {

class Session;

struct Core {
  std::mutex mu;
  std::condition_variable cv;  // signals changes of `pending` and of a session's flags
  QEMOmniNotifApiHandler handler = nullptr;  // guarded by mu
  void* context = nullptr;                   // guarded by mu
  std::shared_ptr<Session> session;          // guarded by mu: the live session, if any
  std::shared_ptr<Session> pending;          // guarded by mu: the one a Connect is opening

  // Calls the handler on the calling (delivery) thread unless `from` is closing or no handler
  // is installed. Takes mu; must be called without it.
  void Deliver(Session& from, const std::string& payload, const std::string& key);
  // The session's link is lost (false) or up (true). Takes mu.
  void SetUp(Session& from, bool up);
  // A reconnection attempt begins: the Connect requests made so far, which it serves. Takes mu.
  std::uint64_t AttemptStarting(Session& from);
  // The attempt that served the requests up to `ticket` has ended, and brought the link up or
  // not. True when requests came in since, which it did not serve. Takes mu.
  bool AttemptEnded(Session& from, std::uint64_t ticket, bool up);
};

struct ConnectParams {
  SocketEndpoint endpoint;
  std::string hello;  // the hello frame's text, sent again on every reconnect
};

class Session {
 public:
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the connection on the calling thread: resolve, TCP, TLS, WebSocket handshake, hello,
  // "ready", all within the connect timeout. True when the server said "ready". Called once,
  // without Core::mu.
  virtual bool Open() = 0;
  // Cuts an Open in progress short. Any thread; no lock needed (posts to the io_context).
  virtual void AbortOpen() = 0;
  // Runs the I/O until the session is closed: the body of the I/O thread, after a successful
  // Open.
  virtual void RunIo() = 0;
  // Hands the notifications that the I/O reads to Core::Deliver until the session is closed:
  // the body of the delivery thread.
  virtual void RunDelivery() = 0;
  // While reconnecting, makes an attempt now instead of at the end of the backoff; one in
  // progress is left to end. Any thread (posts to the io_context).
  virtual void ReconnectNow() = 0;
  virtual std::chrono::milliseconds ConnectTimeout() const = 0;
  // Starts the close: stops delivery (RunDelivery returns once a handler call in flight has
  // returned) and reconnecting, sends a close frame (bounded wait), after which RunIo returns.
  // Any thread (posts to the io_context).
  virtual void BeginClose() = 0;

  const std::shared_ptr<Core> core;

  // Guarded by Core::mu.
  bool closing = false;    // no new handler call may start; no reconnect
  bool up = false;         // the server has said "ready" on the current link
  bool inHandler = false;  // a handler call is running on the delivery thread
  // Connects that found the session reconnecting asked for an attempt now (see ReconnectNow);
  // the requests up to `urgentServed` have had theirs.
  std::uint64_t urgentRequests = 0;
  std::uint64_t urgentServed = 0;
  // The session's two threads, each joined or detached by whoever closes the session.
  struct Worker {
    std::thread thread;
    std::thread::id id;
    bool finished = false;  // its body has returned
    bool detached = false;  // it was detached and counts as finishing
  };
  Worker io;
  Worker delivery;

 protected:
  explicit Session(std::shared_ptr<Core> c) : core(std::move(c)) {}
};

// Threads that the library leaves to finish on their own (the I/O thread of a session closed
// while a handler call was running, a name lookup that outlived its connect attempt) are
// counted, so that unloading the library can wait for them, bounded. Defined in NotifApi.cpp.
void DetachedThreadStarted();
void DetachedThreadFinished();

// Defined in NotifSession.cpp.
std::shared_ptr<Session> MakeSession(std::shared_ptr<Core> core, ConnectParams params,
                                     const Settings& settings);

}  // namespace qem::notif
