// The connection state behind a handle, shared by the C entry points (NotifApi.cpp) and the
// session (NotifSession.cpp), which speaks the protocol over a Transport (NotifTransport.h).
//
// Threads and locks
// -----------------
// Each handle owns a Core. Core::mu guards everything marked ZOR_GUARDED_BY it below (a Session's
// `core->mu` is its Core's); it is never held while the user's handler runs, nor while blocking
// on I/O.
//
// A Session is one logical connection, with two threads of its own that share the transport's
// event loop and the handler's calls (NotifDelivery.h). The one that runs the loop opens the
// connection, reads, pings, watches for silence and reconnects after a loss, and calls the
// handler itself while the handler returns promptly; the other sleeps meanwhile. A handler call
// that runs long hands the loop to the other thread, so that a handler that blocks holds up
// neither reading nor pings; what is read meanwhile waits in a bounded queue. "The I/O thread"
// below is whichever runs the loop, "the delivery thread" whichever calls the handler. A new
// Connect after a Disconnect makes a new Session; a closed one is never reused.
//
// The handler is called only by Core::Deliver, on one of the session's threads. Deliver checks
// `closing` and marks `inHandler` under Core::mu before it calls the handler, so once a closer
// has set `closing` under that mutex no new handler call can begin.
//
// Closing without deadlocks. A host may call Disconnect, Destroy or Connect while it holds a
// lock of its own, and at the same moment the handler may be blocked on that very lock on the
// delivery thread. So Session::Close never waits for a handler call in flight unless asked to:
// under Core::mu it marks the session closing (no new call can begin after that), asks the I/O
// and the delivery to stop, and joins the session's two threads only when no handler call is
// running. Otherwise, and always when called on one of those threads itself (the handler's own
// included), a thread that has not finished is detached and finishes on its own; it holds a
// reference to its session, and the library counts such threads so that unloading waits for
// them, bounded. Destroy asks to wait: a host destroys its handle when it is about to go away,
// often with the handler's code (a module being unloaded), so from another thread it waits,
// bounded as the join is, for a handler call in flight to return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "NotifProtocol.h"
#include "NotifSettings.h"
#include "NotifUrl.h"
#include "ZORMutex.h"
#include "notifapi/QEMOmniNotifApi.h"

namespace qem::notif {

class Session;

struct Core {
  zor::Mutex mu;
  std::condition_variable cv;  // signals changes of `pending` and of a session's flags
  QEMOmniNotifApiHandler handler ZOR_GUARDED_BY(mu) = nullptr;
  void* context ZOR_GUARDED_BY(mu) = nullptr;
  std::shared_ptr<Session> session ZOR_GUARDED_BY(mu);  // the live session, if any
  std::shared_ptr<Session> pending ZOR_GUARDED_BY(mu);  // the one a Connect is opening

  // Calls the handler on the calling thread (one of the session's) unless `from` is closing or
  // no handler is installed. `from` is one of this Core's sessions.
  void Deliver(Session& from, const std::string& payload, const std::string& key) ZOR_EXCLUDES(mu);
};

struct ConnectParams {
  SocketEndpoint endpoint;
  // What every hello of the connection carries; a hello after a loss also asks to resume.
  HelloIdentity hello;
};

class Session {
 public:
  // Made by MakeSession, through a shared_ptr: its threads hold references of their own.
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the session's threads and opens the connection: resolve, TCP, TLS, WebSocket
  // handshake, hello, "ready", all within the connect timeout. True when the server said
  // "ready"; otherwise the session has been closed. Called once, without Core::mu.
  virtual bool Open() = 0;
  // Cuts an Open in progress short. Any thread; takes no lock.
  virtual void AbortOpen() = 0;
  // While reconnecting, makes an attempt now instead of at the end of the backoff, and returns
  // once it has ended (bounded by the connect timeout): 0 when it brought the link up, -1
  // otherwise. An attempt in progress is left to end. Called with Core::mu held through `lock`,
  // which it lets go while it waits.
  virtual int ReconnectNow(zor::Lock& lock) ZOR_REQUIRES(core->mu) = 0;
  // Closes the session, bounded in time: no handler call begins once it has been called; see
  // the comment at the top. Any thread, the session's own included; without Core::mu (not
  // declared to the analysis: a caller that reached the session through its Core has told the
  // analysis that it holds the mutex under the session's name, which a release does not undo).
  virtual void Close(bool waitForHandler) = 0;
  virtual std::chrono::milliseconds ConnectTimeout() const = 0;

  const std::shared_ptr<Core> core;

  bool closing ZOR_GUARDED_BY(core->mu) = false;    // no new handler call may start; no reconnect
  bool up ZOR_GUARDED_BY(core->mu) = false;         // the server has said "ready" on the link
  bool inHandler ZOR_GUARDED_BY(core->mu) = false;  // a handler call runs on one of its threads

 protected:
  explicit Session(std::shared_ptr<Core> c) : core(std::move(c)) {}
};

// Threads that the library leaves to finish on their own (a session's thread closed while a
// handler call was running, a name lookup that outlived its connect attempt) are counted, so
// that unloading the library can wait for them, bounded. Defined in NotifSession.cpp.
void DetachedThreadStarted();
void DetachedThreadFinished();

std::shared_ptr<Session> MakeSession(std::shared_ptr<Core> core, ConnectParams params,
                                     const Settings& settings);

}  // namespace qem::notif
