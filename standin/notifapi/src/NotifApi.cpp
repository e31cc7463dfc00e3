// The library's C entry points.
//
// Closing without deadlocks. A host may call Disconnect, Destroy or Connect while it holds a
// lock of its own, and at the same moment the handler may be blocked on that very lock on the
// I/O thread. So a close never waits for a handler call in flight: under Core::mu it marks the
// session closing (no new call can begin after that), asks the I/O to stop, and joins the I/O
// thread only when no handler call is running. Otherwise, and always when called on the I/O
// thread itself, the thread is detached and finishes on its own; it holds a reference to its
// session, and the library counts such threads so that unloading waits for them, bounded.
// Destroy is the exception: a host destroys its handle when it is about to go away, often with
// the handler's code (a module being unloaded), so from another thread it waits, bounded as
// the join is, for a handler call in flight to return before it leaves the thread to finish.
// Connect never depends on an existing I/O thread: it opens the connection on the caller's
// thread with the new session's own io_context and only then starts the session's I/O thread.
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

// How long a close waits for an idle I/O thread to finish before it leaves it to finish on its
// own. The I/O gives up its close handshake after a second, so this is a safety bound only.
constexpr std::chrono::milliseconds kJoinDeadline{2000};
// How long unloading the library waits for detached I/O threads.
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

void IoThreadBody(std::shared_ptr<Session> session) {
  try {
    session->RunIo();
  } catch (...) {
    Log(LogLevel::kError, "I/O thread ended by an exception");
  }
  bool wasDetached = false;
  {
    std::lock_guard<std::mutex> lock(session->core->mu);
    session->finished = true;
    wasDetached = session->detached;
    session->core->cv.notify_all();
  }
  // The session (and its io_context) must be gone before the count says this thread is done.
  session.reset();
  if (wasDetached) DetachedThreadFinished();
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
      mayJoin =
          (!live->inHandler || waitForHandler) && std::this_thread::get_id() != live->ioThreadId;
    }
  }
  if (opening) opening->AbortOpen();
  if (!live) return;
  live->BeginClose();

  std::unique_lock<std::mutex> lock(core->mu);
  if (mayJoin) {
    core->cv.wait_for(lock, kJoinDeadline, [&] { return live->finished; });
  }
  if (live->finished) {
    lock.unlock();
    live->thread.join();
    return;
  }
  // Still running (in the handler, on its own thread, or slow to stop): let it finish alone.
  live->detached = true;
  DetachedThreadStarted();
  lock.unlock();
  live->thread.detach();
}

int Connect(Handle& handle, const char* serverURL, const char* casURL, const char* user,
            const char* platformID, const char* lang) {
  if (serverURL == nullptr) return -1;
  auto endpoint = ParseServerUrl(serverURL);
  if (!endpoint) {
    Log(LogLevel::kError, "connect: unsupported server URL");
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
    if (core->session) return core->session->up ? 0 : -1;  // connected or reconnecting
    session = MakeSession(
        core, ConnectParams{std::move(*endpoint), BuildHello(user, platformID, casURL, lang)},
        settings);
    core->pending = session;
  }

  const bool opened = session->Open();

  std::lock_guard<std::mutex> lock(core->mu);
  core->pending.reset();
  core->cv.notify_all();
  if (!opened || session->closing) return -1;
  session->up = true;
  core->session = session;
  session->thread = std::thread(IoThreadBody, session);
  session->ioThreadId = session->thread.get_id();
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
