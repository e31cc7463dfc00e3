/*
 * Stands in for the HTTP client in tests: nothing is sent, each call is written down and answered
 * from a script. A test sets the script with HttpFakeReset, lets the code under test create and
 * use clients, then reads back what they did through HttpFakeClients and HttpFakeLiveClients. The
 * reset has to come before a client is constructed, because the constructor copies the script.
 * Records and the live count sit in one process-wide state behind a mutex.
 */
#include "FakeHttpClient.h"

#include <cstring>
#include <mutex>

#include "http/ZORHttpClient.h"

namespace zorfake {
namespace {

struct FakeHttpState {
  std::mutex lock;
  HttpScript script;
  std::vector<HttpClientRecord> clients;
  int live = 0;
};

FakeHttpState& State() {
  static FakeHttpState* state =
      new FakeHttpState;  // never destroyed: clients may outlive main's end
  return *state;
}

}  // namespace

void HttpFakeReset(const HttpScript& script) {
  FakeHttpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.script = script;
  state.clients.clear();
  state.live = 0;
}

std::vector<HttpClientRecord> HttpFakeClients() {
  FakeHttpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // The copy is made before the guard lets go, so the caller's records don't change under later
  // calls.
  return state.clients;
}

int HttpFakeLiveClients() {
  FakeHttpState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.live;
}

}  // namespace zorfake

// Each client knows its record by number (records are kept in a vector that grows) and the
// script it was made under.
struct ZORHttpClient::Impl {
  size_t index = 0;
  zorfake::HttpScript script;
  int headerCalls = 0;
};

ZORHttpClient::ZORHttpClient(const char* userAgent, short retries, short keepAlive)
    : _pImpl(new Impl) {
  zorfake::FakeHttpState& state = zorfake::State();
  std::lock_guard<std::mutex> guard(state.lock);
  zorfake::HttpClientRecord record;
  record.userAgentNull = userAgent == nullptr;
  if (userAgent != nullptr) record.userAgent = userAgent;
  record.retries = retries;
  record.keepAlive = keepAlive;
  // Taken before the push, so it is the new record's position: 0 for the first client after a
  // reset.
  _pImpl->index = state.clients.size();
  _pImpl->script = state.script;
  state.clients.push_back(record);
  ++state.live;
}

ZORHttpClient::~ZORHttpClient() {
  zorfake::FakeHttpState& state = zorfake::State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // A reset between construction and destruction has dropped this client's record.
    if (_pImpl->index < state.clients.size()) state.clients[_pImpl->index].destroyed = true;
    // A reset sets the count to 0 while older clients may still exist; the check keeps their
    // destruction from making it negative.
    if (state.live > 0) --state.live;
  }
  delete _pImpl;
}

int ZORHttpClient::AddRequestHeaders(const char* headerLine, unsigned long flags) {
  // Counted from 1, null lines included: a refuseHeaderCall of 2 refuses the second call, 0
  // refuses none.
  const int call = ++_pImpl->headerCalls;
  const bool accepted = headerLine != nullptr && call != _pImpl->script.refuseHeaderCall;
  zorfake::FakeHttpState& state = zorfake::State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (_pImpl->index < state.clients.size()) {
    state.clients[_pImpl->index].headers.push_back(
        {headerLine != nullptr ? headerLine : "", flags, accepted});
  }
  return accepted ? 0 : -1;
}

int ZORHttpClient::Post(const char* url, int wait, const char* body, unsigned long long length,
                        tagTypeFormat format, int* status, char** response, int* responseLength) {
  zorfake::HttpPostCall call;
  call.url = url != nullptr ? url : "";
  call.wait = wait;
  call.bodyNull = body == nullptr;
  // Copies by length, so zero bytes inside the body are kept; the body must hold at least that
  // many bytes.
  if (body != nullptr) call.body.assign(body, static_cast<size_t>(length));
  call.length = length;
  call.format = static_cast<int>(format);
  // The caller's initial values have to be read before the answer overwrites them; a null pointer
  // records false.
  call.statusWasZero = status != nullptr && *status == 0;
  call.responseWasNull = response != nullptr && *response == nullptr;
  call.responseLengthWasZero = responseLength != nullptr && *responseLength == 0;
  {
    zorfake::FakeHttpState& state = zorfake::State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (_pImpl->index < state.clients.size()) {
      state.clients[_pImpl->index].posts.push_back(call);
    }
  }

  const zorfake::HttpScript& script = _pImpl->script;
  if (status != nullptr) *status = script.status;
  // With no scripted response, the caller's pointer and length stay as they were.
  if (response != nullptr && script.response) {
    const std::string& text = *script.response;
    // The caller owns this array and frees it with delete[]. For "abc" it is 4 bytes with the
    // terminator, while the reported length is 3.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *response = copy;
    if (responseLength != nullptr) *responseLength = static_cast<int>(text.size());
  }
  return script.postResult;
}
