// The libcurl backend of ZORHttpBackend.h: a pool of easy handles on one share, and one
// request carried on a handle from it.
#include "ZORHttpCurl.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ZORAscii.h"
#include "ZORHttpBackend.h"
#include "ZORHttpCurlUrl.h"
#include "ZORHttpPeerCheck.h"
#include "ZORMutex.h"

namespace zor_http {
namespace {

// Idle handles kept for reuse. Each may hold open connections, so the pool stays small; a burst
// of parallel clients beyond this frees its extra handles when done.
constexpr std::size_t kMaxIdleHandles = 8;

// The process-wide state is created once and never destroyed: a client may still be running on
// another thread while the process exits, and the share's lock callbacks must not find their
// mutexes gone. The operating system reclaims the idle connections.
struct Global {
  Global() { idle.reserve(kMaxIdleHandles); }

  // One mutex per kind of shared data, as libcurl requires: it may hold the DNS lock and the
  // TLS session lock at the same time. Plain mutexes: libcurl takes and lets them go in
  // separate calls, which no scope-bound analysis can follow.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLSH* share = nullptr;

  zor::Mutex poolMutex;
  std::vector<CURL*> idle ZOR_GUARDED_BY(poolMutex);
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
    zor::Lock lock(global->poolMutex);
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
    zor::Lock lock(global->poolMutex);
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

namespace zor_http {
namespace {

constexpr const char* kUserAgentPrefix = "ZORHttpClient/1.0";

bool HasHeader(const std::vector<HeaderLine>& headers, const char* name) {
  for (const HeaderLine& h : headers) {
    if (zor::text::EqualsNoCase(h.name, name)) return true;
  }
  return false;
}

bool IsConnectFailure(CURLcode code, CURL* handle) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // A connect timeout: the TCP connection never came up, so nothing reached the server.
      curl_off_t connected = 0;
      return curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
             connected == 0;
    }
    default:
      return false;
  }
}

struct ResponseSink {
  std::string* body = nullptr;
  std::size_t limit = 0;  // at most INT_MAX: the length goes back in an int
  bool tooLarge = false;
  bool outOfMemory = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink->limit - sink->body->size()) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer at once
  }
  try {
    sink->body->append(data, bytes);
  } catch (const std::bad_alloc&) {
    sink->outOfMemory = true;
    return 0;
  }
  return bytes;
}

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(_List); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool Append(const char* line) {
    curl_slist* next = curl_slist_append(_List, line);
    if (next == nullptr) return false;
    _List = next;
    return true;
  }
  curl_slist* get() const { return _List; }

 private:
  curl_slist* _List = nullptr;
};

// The caller's header lines as libcurl takes them, with libcurl's own additions turned off.
bool BuildHeaderList(const std::vector<HeaderLine>& headers, HeaderList& list) {
  for (const HeaderLine& h : headers) {
    if (h.emptyValue) {
      // libcurl reads "Name:" as "drop this header"; "Name;" is its spelling for an empty value.
      if (!list.Append((h.name + ";").c_str())) return false;
    } else if (!list.Append(h.line.c_str())) {
      return false;
    }
  }
  // libcurl would otherwise announce "Expect: 100-continue" for larger bodies and wait up to a
  // second for the server's go-ahead.
  if (!HasHeader(headers, "Expect") && !list.Append("Expect:")) return false;
  // The body is sent as the caller gives it; without a Content-Type of the caller's, none is
  // sent, rather than libcurl's form-encoding default.
  return HasHeader(headers, "Content-Type") || list.Append("Content-Type:");
}

// Whether every option given to it was taken.
struct OptionsTaken {
  bool ok = true;
  void operator()(CURLcode code) { ok = ok && code == CURLE_OK; }
};

// Where the request goes, how long it may take, and what is never done on the way.
bool SetTransferOptions(CURL* handle, const Request& request, const RequestUrl& requestUrl) {
  OptionsTaken set;
  set(curl_easy_setopt(handle, CURLOPT_CURLU, requestUrl.Handle()));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // A redirect is answered as a failure, never followed.
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  // Timeouts must not use signals: clients run on many threads of a host process.
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L));
  set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs));
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, MillisecondsLeft(request)));
  if (!request.keepAlive) set(curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L));
  return set.ok;
}

// Which servers are trusted. `peerCheck` must outlive the transfer.
bool SetTrustOptions(CURL* handle, const Request& request, const RequestUrl& requestUrl,
                     PeerNameCheck& peerCheck) {
  OptionsTaken set;
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  // The certificates of the trust file (or store) are trust anchors: a chain must end in one
  // of them. libcurl's default would also let a chain end at any certificate of the file, so
  // that a server's own certificate put there would be trusted alone; the live connection does
  // not accept that either.
  set(curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN)));
  if (requestUrl.Tls()) {
    peerCheck.handle = handle;
    peerCheck.host = requestUrl.CertificateHost();
    set(curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &CheckPeerName));
    set(curl_easy_setopt(handle, CURLOPT_PREREQDATA, &peerCheck));
  }
  if (request.caFile) {
    set(curl_easy_setopt(handle, CURLOPT_CAINFO, request.caFile->c_str()));
    set(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
  } else {
    // libcurl caches a parsed CA store only when it comes from a bundle file alone; with the
    // built-in CA path also set it parses the store again for every connection, which costs
    // far more than the request. Keep the path only when no bundle is built in.
    char* builtinBundle = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtinBundle) == CURLE_OK &&
        builtinBundle != nullptr && *builtinBundle != '\0') {
      set(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
    }
  }
  return set.ok;
}

// What is sent and where the answer goes. `list` and `sink` must outlive the transfer.
bool SetExchangeOptions(CURL* handle, const Request& request, const HeaderList& list,
                        ResponseSink& sink) {
  OptionsTaken set;
  set(curl_easy_setopt(handle, CURLOPT_USERAGENT, request.userAgent->c_str()));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(handle, CURLOPT_POST, 1L));
  // The size is given, so the body may hold NUL bytes; libcurl reads it in place.
  set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.length)));
  set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body));
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteBody));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink));
  // A body announced larger than the limit ends the transfer before any of it is read; one
  // that comes without a length, or longer than announced, is cut by WriteBody.
  set(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.maxResponseBytes)));
  return set.ok;
}

Outcome OutcomeOf(CURLcode result, CURL* handle, const ResponseSink& sink, Response& response) {
  long code = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  response.status = code;
  if (result == CURLE_OK) return Outcome::Answered;
  if (sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED) return Outcome::ResponseTooLarge;
  if (sink.outOfMemory || result == CURLE_OUT_OF_MEMORY) return Outcome::OutOfMemory;
  return IsConnectFailure(result, handle) ? Outcome::Unreached : Outcome::TransportFailed;
}

Outcome PerformCurl(const Request& request, Response& response) {
  RequestUrl requestUrl;
  switch (requestUrl.Parse(request.url)) {
    case RequestUrl::Verdict::Ok:
      break;
    case RequestUrl::Verdict::OutOfMemory:
      return Outcome::OutOfMemory;
    case RequestUrl::Verdict::Malformed:
    case RequestUrl::Verdict::Refused:
      return Outcome::InvalidArgument;
  }
  if (request.length > static_cast<unsigned long long>(std::numeric_limits<curl_off_t>::max()))
    return Outcome::InvalidArgument;
  HeaderList list;
  if (!BuildHeaderList(*request.headers, list)) return Outcome::OutOfMemory;

  EasyHandle easy;
  CURL* handle = easy.get();
  if (handle == nullptr) return Outcome::OutOfMemory;
  ResponseSink sink;
  sink.body = &response.body;
  sink.limit = request.maxResponseBytes;
  PeerNameCheck peerCheck;
  if (!SetTransferOptions(handle, request, requestUrl) ||
      !SetTrustOptions(handle, request, requestUrl, peerCheck) ||
      !SetExchangeOptions(handle, request, list, sink)) {
    return Outcome::InvalidArgument;
  }
  return OutcomeOf(curl_easy_perform(handle), handle, sink, response);
}

}  // namespace

Outcome PerformOnce(const Request& request, Response& response) {
  try {
    return PerformCurl(request, response);
  } catch (const std::bad_alloc&) {
    return Outcome::OutOfMemory;
  } catch (...) {
    return Outcome::TransportFailed;
  }
}

std::string DefaultUserAgent() {
  std::string agent = kUserAgentPrefix;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->version != nullptr) {
    agent += " libcurl/";
    agent += info->version;
  }
  return agent;
}

}  // namespace zor_http
