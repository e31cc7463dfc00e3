// Process-wide libcurl state shared by every ZORHttpClient.
#pragma once

#include <curl/curl.h>

namespace zor_http {

// An easy handle for one request, owned by the caller until ReleaseEasyHandle. Handles come
// from a pool so that a new client per request still finds the previous client's open
// connection and parsed CA store (both live in the handle). Every handle is attached to one
// share that holds DNS entries and TLS sessions. Null when libcurl cannot be initialised or
// memory runs out.
CURL* AcquireEasyHandle();

// Resets the handle's options (keeping its connections and caches) and returns it to the pool,
// or frees it when the pool is full. Null is ignored.
void ReleaseEasyHandle(CURL* handle);

// Holds one easy handle for a scope.
class EasyHandle {
 public:
  EasyHandle() : _Handle(AcquireEasyHandle()) {}
  ~EasyHandle() { ReleaseEasyHandle(_Handle); }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return _Handle; }

 private:
  CURL* _Handle;
};

}  // namespace zor_http
