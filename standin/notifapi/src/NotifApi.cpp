// The library's C entry points: the handle, and which session a call goes to. How a session
// opens, lives and closes is NotifSession.h's.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <new>

#include "NotifProtocol.h"
#include "NotifSession.h"
#include "NotifSettings.h"
#include "NotifUrl.h"
#include "notifapi/QEMOmniNotifApi.h"

namespace qem::notif {
namespace {

// What a QEMOmniNotifApiHandle points to.
struct Handle {
  std::shared_ptr<Core> core = std::make_shared<Core>();
};

Handle* FromC(QEMOmniNotifApiHandle handle) {
  return static_cast<Handle*>(handle);
}

// Closes the handle's live session and cancels an Open in progress. Bounded in time.
void CloseCore(const std::shared_ptr<Core>& core, bool waitForHandler) {
  std::shared_ptr<Session> live;
  std::shared_ptr<Session> opening;
  {
    zor::Lock lock(core->mu);
    if (core->pending) {
      opening = core->pending;
      opening->core->mu.AssertHeld();  // the same Core
      opening->closing = true;
    }
    live = std::move(core->session);
    core->session.reset();
    core->cv.notify_all();
  }
  if (opening) opening->AbortOpen();
  if (live) live->Close(waitForHandler);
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
    zor::Lock lock(core->mu);
    // Another thread is opening this handle: wait for its outcome rather than open a second
    // connection. That Open needs no lock and ends within its timeout.
    const auto deadline =
        std::chrono::steady_clock::now() + settings.connectTimeout + std::chrono::seconds(1);
    if (!lock.WaitUntil(core->cv, deadline,
                        [&]() ZOR_REQUIRES(core->mu) { return !core->pending; }))
      return -1;
    if (core->session) {
      core->session->core->mu.AssertHeld();  // the same Core
      return core->session->ReconnectNow(lock);
    }
    session = MakeSession(
        core,
        ConnectParams{std::move(*endpoint), MakeHelloIdentity(user, platformID, casURL, lang)},
        settings);
    core->pending = session;
  }

  const bool opened = session->Open();

  zor::Lock lock(core->mu);
  core->pending.reset();
  core->cv.notify_all();
  if (!opened) return -1;
  session->core->mu.AssertHeld();  // the same Core
  if (session->closing) {
    // Closed between its "ready" and now: nobody else knows of it to close it.
    lock.Unlock();
    session->Close(false);
    return -1;
  }
  core->session = session;
  return 0;
}

}  // namespace

void Core::Deliver(Session& from, const std::string& payload, const std::string& key) {
  QEMOmniNotifApiHandler h = nullptr;
  void* ctx = nullptr;
  {
    zor::Lock lock(mu);
    from.core->mu.AssertHeld();  // the same Core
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
  zor::Lock lock(mu);
  from.core->mu.AssertHeld();  // the same Core
  from.inHandler = false;
  cv.notify_all();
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
  zor::Lock lock(core.mu);
  if (!core.session) return -1;
  core.session->core->mu.AssertHeld();  // the same Core
  return core.session->up ? 0 : -1;
}

int QEMOmniNotifApiOnNotifySystem(QEMOmniNotifApiHandle handle, QEMOmniNotifApiHandler handler,
                                  void* context) {
  if (handle == nullptr) return -1;
  auto& core = *qem::notif::FromC(handle)->core;
  zor::Lock lock(core.mu);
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
