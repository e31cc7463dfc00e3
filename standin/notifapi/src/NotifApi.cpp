// The library's C entry points.
//
// Closing without deadlocks. A host may call Disconnect, Destroy or Connect while it holds a
// lock of its own, and at the same moment the handler may be blocked on that very lock on the
// delivery thread. So a close never waits for a handler call in flight: under Core::mu it marks
// the session closing (no new call can begin after that), asks the I/O and the delivery to
// stop, and joins the session's two threads only when no handler call is running. Otherwise,
// and always when called on one of those threads itself (the handler's own included), a
// thread that has not finished is detached and finishes on its own; it holds a reference to
// its session, and the library counts such threads so that unloading waits for them, bounded.
// Destroy is the exception: a host destroys its handle when it is about to go away, often with
// the handler's code (a module being unloaded), so from another thread it waits, bounded as
// the join is, for a handler call in flight to return before it leaves the threads to finish.
// Connect never depends on an existing I/O thread: it opens the connection on the caller's
// thread with the new session's own io_context and only then starts the session's threads.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "NotifProtocol.h"
#include "NotifSession.h"
#include "NotifSettings.h"
#include "NotifUrl.h"
#include "notifapi/QEMOmniNotifApi.h"

namespace qem::notif {
namespace {

// How long a close waits for the session's threads to finish before it leaves them to finish
// on their own. The I/O gives up its close handshake after a second and the delivery stops
// at once when no handler call is running, so this is a safety bound only.
constexpr std::chrono::milliseconds kJoinDeadline{2000};
// How long unloading the library waits for detached threads.
constexpr std::chrono::milliseconds kUnloadDeadline{5000};

// Detached I/O threads still finishing. Allocated once and never freed, so that a thread that
// outlives the bounded wait at unload still finds it.
struct FinishingThreads {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

FinishingThreads& Finishing() {
  static FinishingThreads* const state = new FinishingThreads;
  return *state;
}

struct UnloadWait {
  ~UnloadWait() {
    FinishingThreads& f = Finishing();
    std::unique_lock<std::mutex> lock(f.mu);
    f.cv.wait_for(lock, kUnloadDeadline, [&] { return f.count == 0; });
  }
};
UnloadWait g_unloadWait;

// What a QEMOmniNotifApiHandle points to.
struct Handle {
  std::shared_ptr<Core> core = std::make_shared<Core>();
};

Handle* FromC(QEMOmniNotifApiHandle handle) {
  return static_cast<Handle*>(handle);
}

// The body of one of a session's threads: runs `body`, then says so under Core::mu.
template <class Body>
void WorkerBody(std::shared_ptr<Session> session, Session::Worker Session::*which, Body body,
                const char* name) {
  try {
    body(*session);
  } catch (...) {
    Log(LogLevel::kError, "%s thread ended by an exception", name);
  }
  bool wasDetached = false;
  {
    std::lock_guard<std::mutex> lock(session->core->mu);
    Session::Worker& worker = (*session).*which;
    worker.finished = true;
    wasDetached = worker.detached;
    session->core->cv.notify_all();
  }
  // The session (and its io_context) must be gone before the count says this thread is done.
  session.reset();
  if (wasDetached) DetachedThreadFinished();
}

void StartWorkers(const std::shared_ptr<Session>& session) {
  // Delivery first: once the I/O runs it may push notifications, which wait for it anyway.
  session->delivery.thread = std::thread(
      WorkerBody<void (*)(Session&)>, session, &Session::delivery,
      [](Session& s) { s.RunDelivery(); }, "delivery");
  session->delivery.id = session->delivery.thread.get_id();
  session->io.thread = std::thread(
      WorkerBody<void (*)(Session&)>, session, &Session::io, [](Session& s) { s.RunIo(); }, "I/O");
  session->io.id = session->io.thread.get_id();
}

// Joins a worker that has finished; leaves one that has not to finish alone, counted. Called
// with Core::mu held, which it releases for the join.
void JoinOrDetach(Session::Worker& worker, std::unique_lock<std::mutex>& lock) {
  if (!worker.thread.joinable()) return;
  if (worker.finished) {
    std::thread finished = std::move(worker.thread);
    lock.unlock();
    finished.join();
    lock.lock();
    return;
  }
  // Still running (in the handler, on its own thread, or slow to stop): let it finish alone.
  worker.detached = true;
  DetachedThreadStarted();
  worker.thread.detach();
}

// Closes the handle's live session and cancels an Open in progress. Bounded in time; see the
// comment at the top of this file.
void CloseCore(const std::shared_ptr<Core>& core, bool waitForHandler) {
  std::shared_ptr<Session> live;
  std::shared_ptr<Session> opening;
  bool mayJoin = false;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    if (core->pending) {
      opening = core->pending;
      opening->closing = true;
    }
    live = std::move(core->session);
    core->session.reset();
    if (live) {
      live->closing = true;
      live->up = false;
      const std::thread::id self = std::this_thread::get_id();
      mayJoin =
          (!live->inHandler || waitForHandler) && self != live->io.id && self != live->delivery.id;
    }
    core->cv.notify_all();
  }
  if (opening) opening->AbortOpen();
  if (!live) return;
  live->BeginClose();

  std::unique_lock<std::mutex> lock(core->mu);
  if (mayJoin) {
    core->cv.wait_for(lock, kJoinDeadline,
                      [&] { return live->io.finished && live->delivery.finished; });
  }
  JoinOrDetach(live->delivery, lock);
  JoinOrDetach(live->io, lock);
}

// A Connect that finds the handle reconnecting: one attempt now, rather than whenever the
// backoff ends, and its outcome. Called with Core::mu held through `lock`.
int AwaitReconnect(std::shared_ptr<Session> session, std::unique_lock<std::mutex>& lock) {
  if (session->up) return 0;
  const std::uint64_t ticket = ++session->urgentRequests;
  session->ReconnectNow();
  // The attempt ends within the connect timeout; the second is a safety margin.
  const auto deadline =
      std::chrono::steady_clock::now() + session->ConnectTimeout() + std::chrono::seconds(1);
  session->core->cv.wait_until(lock, deadline, [&] {
    return session->up || session->closing || session->urgentServed >= ticket;
  });
  return session->up && !session->closing ? 0 : -1;
}

int Connect(Handle& handle, const char* serverURL, const char* casURL, const char* user,
            const char* platformID, const char* lang) {
  if (serverURL == nullptr) return -1;
  std::string why;
  auto endpoint = ParseServerUrl(serverURL, &why);
  if (!endpoint) {
    // The reason only: the URL itself may carry a password.
    Log(LogLevel::kError, "connect: server URL refused: %s", why.c_str());
    return -1;
  }
  const Settings settings = ReadSettings();
  const std::shared_ptr<Core> core = handle.core;

  std::shared_ptr<Session> session;
  {
    std::unique_lock<std::mutex> lock(core->mu);
    // Another thread is opening this handle: wait for its outcome rather than open a second
    // connection. That Open needs no lock and ends within its timeout.
    const auto deadline =
        std::chrono::steady_clock::now() + settings.connectTimeout + std::chrono::seconds(1);
    if (!core->cv.wait_until(lock, deadline, [&] { return !core->pending; })) return -1;
    if (core->session) return AwaitReconnect(core->session, lock);
    session = MakeSession(
        core, ConnectParams{std::move(*endpoint), BuildHello(user, platformID, casURL, lang)},
        settings);
    core->pending = session;
  }

  const bool opened = session->Open();

  std::unique_lock<std::mutex> lock(core->mu);
  core->pending.reset();
  core->cv.notify_all();
  if (!opened || session->closing) return -1;
  try {
    StartWorkers(session);
  } catch (const std::exception&) {
    // No thread to run it: the session goes unopened. One that did start stops.
    Log(LogLevel::kError, "connect failed: no thread for the connection");
    session->closing = true;
    session->BeginClose();
    JoinOrDetach(session->delivery, lock);
    return -1;
  }
  session->up = true;
  core->session = session;
  return 0;
}

}  // namespace

void DetachedThreadStarted() {
  FinishingThreads& f = Finishing();
  std::lock_guard<std::mutex> lock(f.mu);
  ++f.count;
}

void DetachedThreadFinished() {
  FinishingThreads& f = Finishing();
  std::lock_guard<std::mutex> lock(f.mu);
  --f.count;
  f.cv.notify_all();
}

void Core::Deliver(Session& from, const std::string& payload, const std::string& key) {
  QEMOmniNotifApiHandler h = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (from.closing || handler == nullptr) return;
    h = handler;
    ctx = context;
    from.inHandler = true;
  }
  try {
    h(ctx, payload.c_str(), key.c_str());
  } catch (...) {
    // A C handler should not throw; if it does, the I/O thread keeps going.
    Log(LogLevel::kError, "handler threw an exception");
  }
  std::lock_guard<std::mutex> lock(mu);
  from.inHandler = false;
  cv.notify_all();
}

void Core::SetUp(Session& from, bool isUp) {
  std::lock_guard<std::mutex> lock(mu);
  from.up = isUp && !from.closing;
  cv.notify_all();
}

std::uint64_t Core::AttemptStarting(Session& from) {
  std::lock_guard<std::mutex> lock(mu);
  return from.urgentRequests;
}

bool Core::AttemptEnded(Session& from, std::uint64_t ticket, bool isUp) {
  std::lock_guard<std::mutex> lock(mu);
  if (ticket > from.urgentServed) from.urgentServed = ticket;
  if (isUp) from.up = !from.closing;
  cv.notify_all();
  return from.urgentRequests > from.urgentServed;
}

}  // namespace qem::notif

using qem::notif::Handle;

extern "C" {

int QEMOmniNotifApiCreate(QEMOmniNotifApiHandle* handle) {
  if (handle == nullptr) return -1;
  if (*handle != nullptr) return 0;
  try {
    *handle = new Handle;
    return 0;
  } catch (...) {
    *handle = nullptr;
    return -1;
  }
}

int QEMOmniNotifApiIsConnected(QEMOmniNotifApiHandle handle) {
  if (handle == nullptr) return -1;
  auto& core = *qem::notif::FromC(handle)->core;
  std::lock_guard<std::mutex> lock(core.mu);
  return core.session && core.session->up ? 0 : -1;
}

int QEMOmniNotifApiOnNotifySystem(QEMOmniNotifApiHandle handle, QEMOmniNotifApiHandler handler,
                                  void* context) {
  if (handle == nullptr) return -1;
  auto& core = *qem::notif::FromC(handle)->core;
  std::lock_guard<std::mutex> lock(core.mu);
  core.handler = handler;
  core.context = handler != nullptr ? context : nullptr;
  return 0;
}

int QEMOmniNotifApiConnect(QEMOmniNotifApiHandle handle, const char* serverURL, const char* casURL,
                           const char* user, const char* platformID, void* /*reserved*/,
                           const char* lang) {
  if (handle == nullptr) return -1;
  try {
    return qem::notif::Connect(*qem::notif::FromC(handle), serverURL, casURL, user, platformID,
                               lang);
  } catch (const std::exception& e) {
    qem::notif::Log(qem::notif::LogLevel::kError, "connect failed: %s", e.what());
  } catch (...) {
    qem::notif::Log(qem::notif::LogLevel::kError, "connect failed");
  }
  return -1;
}

int QEMOmniNotifApiDisconnect(QEMOmniNotifApiHandle handle) {
  if (handle == nullptr) return -1;
  try {
    qem::notif::CloseCore(qem::notif::FromC(handle)->core, false);
    return 0;
  } catch (...) {
    qem::notif::Log(qem::notif::LogLevel::kError, "disconnect failed");
    return -1;
  }
}

int QEMOmniNotifApiDestroy(QEMOmniNotifApiHandle* handle) {
  if (handle == nullptr) return -1;
  if (*handle == nullptr) return 0;
  Handle* h = qem::notif::FromC(*handle);
  int result = 0;
  try {
    qem::notif::CloseCore(h->core, true);
  } catch (...) {
    result = -1;
  }
  delete h;
  *handle = nullptr;
  return result;
}

}  // extern "C"
