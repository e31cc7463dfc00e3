#include "ZORHttpCurl.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace zor_http {
namespace {

// Idle handles kept for reuse. Each may hold open connections, so the pool stays small; a burst
// of parallel clients beyond this frees its extra handles when done.
constexpr std::size_t kMaxIdleHandles = 8;

// The process-wide state is created once and never destroyed: a client may still be running on
// another thread while the process exits, and the share's lock callbacks must not find their
// mutexes gone. The operating system reclaims the idle connections.
struct Global {
  // One mutex per kind of shared data, as libcurl requires: it may hold the DNS lock and the
  // TLS session lock at the same time.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLSH* share = nullptr;

  std::mutex poolMutex;
  std::vector<CURL*> idle;  // guarded by poolMutex
};

Global* g_global = nullptr;
std::once_flag g_initOnce;

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* global = static_cast<Global*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) global->locks[data].lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* user) {
  auto* global = static_cast<Global*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) global->locks[data].unlock();
}

void InitGlobal() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
  Global* global = nullptr;
  try {
    global = new Global;
    global->idle.reserve(kMaxIdleHandles);
  } catch (const std::bad_alloc&) {
    delete global;
    return;
  }
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    bool ok = curl_share_setopt(share, CURLSHOPT_USERDATA, global) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShared) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShared) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    // TLS sessions are shared when the TLS backend supports it; without them a new
    // connection merely pays a full handshake.
    if (ok) (void)curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Connections are deliberately not put in the share (CURL_LOCK_DATA_CONNECT): libcurl
    // 7.88 documents that sharing its connection cache between concurrent threads is unsafe.
    // Connection reuse comes from the handle pool instead.
    if (!ok) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  global->share = share;
  g_global = global;
}

Global* GetGlobal() {
  std::call_once(g_initOnce, &InitGlobal);
  return g_global;
}

}  // namespace

CURL* AcquireEasyHandle() {
  Global* global = GetGlobal();
  if (global == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(global->poolMutex);
    if (!global->idle.empty()) {
      CURL* handle = global->idle.back();
      global->idle.pop_back();
      return handle;
    }
  }
  CURL* handle = curl_easy_init();
  if (handle != nullptr && global->share != nullptr) {
    // The share stays attached through curl_easy_reset, so this is set once per handle.
    (void)curl_easy_setopt(handle, CURLOPT_SHARE, global->share);
  }
  return handle;
}

void ReleaseEasyHandle(CURL* handle) {
  if (handle == nullptr) return;
  curl_easy_reset(handle);
  Global* global = GetGlobal();
  if (global != nullptr) {
    std::lock_guard<std::mutex> lock(global->poolMutex);
    if (global->idle.size() < kMaxIdleHandles) {
      try {
        global->idle.push_back(handle);
        return;
      } catch (const std::bad_alloc&) {
        // Fall through and free the handle.
      }
    }
  }
  curl_easy_cleanup(handle);
}

}  // namespace zor_http
