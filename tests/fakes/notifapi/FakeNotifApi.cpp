#include "FakeNotifApi.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace fake_notifapi {
namespace {

struct FakeHandle {
  int id = 0;
  bool connected = false;
  QEMOmniNotifApiHandler handler = nullptr;
  void* context = nullptr;
};

struct FakeLibraryState {
  std::mutex lock;
  std::vector<Call> calls;
  bool recording = true;
  std::deque<int> script;
  bool stateDefault = true;
  int fixedDefault = -1;
  bool createLeavesNull = false;
  std::set<FakeHandle*> live;
  int nextId = 1;
  int deadUses = 0;
  // Connect's gate (SetConnectBlocks), on `lock` too.
  bool connectBlocks = false;
  int blockedConnects = 0;
  std::condition_variable gateChanged;
};

FakeLibraryState& S() {
  static FakeLibraryState* state =
      new FakeLibraryState();  // outlives every static that might call in at exit
  return *state;
}

// Lock held.
bool IsLive(FakeLibraryState& s, QEMOmniNotifApiHandle h) {
  return h != nullptr && s.live.count(static_cast<FakeHandle*>(h)) != 0;
}

// Lock held.
void Record(FakeLibraryState& s, Call call) {
  // Create and Destroy log their calls themselves: by the time Destroy logs, its handle has left
  // `live` and would be counted here as a dead use. The count goes up even while recording is off.
  if (call.handle != nullptr && call.op != "Create" && !IsLive(s, call.handle)) {
    call.liveHandle = false;
    ++s.deadUses;
  }
  if (s.recording) {
    s.calls.push_back(std::move(call));
  }
}

std::string Text(const char* t) {
  return t != nullptr ? std::string(t) : std::string("<null>");
}

// The handler and context of every live, connected handle that has a handler: those a
// notification published now would reach, one call each, as every connection of a real library
// delivers what the server sends it. Lock not held.
std::vector<std::pair<QEMOmniNotifApiHandler, void*>> Receivers() {
  std::vector<std::pair<QEMOmniNotifApiHandler, void*>> receivers;
  std::lock_guard<std::mutex> lock(S().lock);
  for (FakeHandle* h : S().live) {
    if (h->connected && h->handler != nullptr) receivers.emplace_back(h->handler, h->context);
  }
  return receivers;
}

// Calls each receiver in turn, with no lock of the fake held; the number called.
int DeliverToEachConnection(const char* payload, const char* key) {
  const std::vector<std::pair<QEMOmniNotifApiHandler, void*>> receivers = Receivers();
  for (const auto& receiver : receivers) {
    receiver.first(receiver.second, payload, key);
  }
  return static_cast<int>(receivers.size());
}

}  // namespace

std::string Call::ToString() const {
  std::ostringstream out;
  out << op << "(" << handle;
  for (const std::string& t : texts) {
    out << ", \"" << t << "\"";
  }
  out << ") -> " << result;
  if (!liveHandle) {
    out << " [dead handle]";
  }
  return out.str();
}

void Reset() {
  std::lock_guard<std::mutex> lock(S().lock);
  FakeLibraryState& s = S();
  s.calls.clear();
  s.recording = true;
  s.script.clear();
  s.stateDefault = true;
  s.fixedDefault = -1;
  s.createLeavesNull = false;
  s.deadUses = 0;
  // Opens the gate for Connect calls still waiting. `blockedConnects` is not zeroed, because each
  // of those calls lowers it itself once it wakes. The id counter and the last handler also
  // outlast a reset.
  s.connectBlocks = false;
  s.gateChanged.notify_all();
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(S().lock);
  return S().calls;
}

std::vector<std::string> Ops() {
  std::lock_guard<std::mutex> lock(S().lock);
  std::vector<std::string> ops;
  for (const Call& c : S().calls) {
    ops.push_back(c.op);
  }
  return ops;
}

void ClearCalls() {
  std::lock_guard<std::mutex> lock(S().lock);
  S().calls.clear();
}

void SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().recording = on;
}

void QueueIsConnected(std::initializer_list<int> answers) {
  std::lock_guard<std::mutex> lock(S().lock);
  // Appends, so answers queued earlier are used up first: after {0, -1} the next two calls return
  // 0 and -1, and the third falls to the default.
  S().script.insert(S().script.end(), answers.begin(), answers.end());
}

void UseConnectionStateAsDefault() {
  std::lock_guard<std::mutex> lock(S().lock);
  S().stateDefault = true;
}

void SetIsConnectedDefault(int answer) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().stateDefault = false;
  S().fixedDefault = answer;
}

void SetCreateLeavesNull(bool on) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().createLeavesNull = on;
}

void SetConnectBlocks(bool on) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().connectBlocks = on;
  S().gateChanged.notify_all();
}

void ReleaseConnects() {
  SetConnectBlocks(false);
}

bool WaitForBlockedConnects(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(S().lock);
  return S().gateChanged.wait_for(lock, timeout, [count] { return S().blockedConnects >= count; });
}

int LiveHandles() {
  std::lock_guard<std::mutex> lock(S().lock);
  return static_cast<int>(S().live.size());
}

bool IsConnectedState(QEMOmniNotifApiHandle handle) {
  std::lock_guard<std::mutex> lock(S().lock);
  return IsLive(S(), handle) && static_cast<FakeHandle*>(handle)->connected;
}

int ConnectedHandles() {
  std::lock_guard<std::mutex> lock(S().lock);
  int connected = 0;
  for (FakeHandle* h : S().live) {
    if (h->connected) ++connected;
  }
  return connected;
}

int DeadHandleUses() {
  std::lock_guard<std::mutex> lock(S().lock);
  return S().deadUses;
}

int Deliver(const char* payload, const char* key) {
  int delivered = 0;
  std::thread t([&] { delivered = DeliverToEachConnection(payload, key); });
  t.join();
  return delivered;
}

std::thread DeliverAsync(std::string payload, std::string key) {
  return std::thread([payload = std::move(payload), key = std::move(key)] {
    DeliverToEachConnection(payload.c_str(), key.c_str());
  });
}

Flood::Flood(std::vector<std::string> keys, int threads) : _Keys(std::move(keys)) {
  for (int i = 0; i < threads; ++i) {
    _Threads.emplace_back([this, i] {
      std::size_t next = static_cast<std::size_t>(i);
      while (!_Stop.load(std::memory_order_relaxed)) {
        const std::string& key = _Keys[next++ % _Keys.size()];
        const int reached = DeliverToEachConnection("flood", key.c_str());
        if (reached > 0) {
          _Delivered.fetch_add(1, std::memory_order_relaxed);
          int most = _MostReached.load(std::memory_order_relaxed);
          while (reached > most && !_MostReached.compare_exchange_weak(most, reached)) {
          }
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
}

Flood::~Flood() {
  // The flag goes up before the first join, or the loops would never end. Each thread finishes the
  // delivery it is in, so a handler must not wait for the thread that runs this destructor.
  _Stop = true;
  for (std::thread& t : _Threads) {
    t.join();
  }
}

}  // namespace fake_notifapi

using fake_notifapi::Call;
using fake_notifapi::FakeHandle;
using fake_notifapi::FakeLibraryState;
using fake_notifapi::S;

extern "C" {

int QEMOmniNotifApiCreate(QEMOmniNotifApiHandle* handle) {
  std::lock_guard<std::mutex> lock(S().lock);
  FakeLibraryState& s = S();
  Call call;
  call.op = "Create";
  call.handle = handle != nullptr ? *handle : nullptr;
  int result = 0;
  if (handle == nullptr) {
    result = -1;
  } else if (*handle == nullptr) {
    if (s.createLeavesNull) {
      result = -1;
    } else {
      FakeHandle* h = new FakeHandle();
      h->id = s.nextId++;
      s.live.insert(h);
      *handle = h;
    }
  } else if (!IsLive(s, *handle)) {
    // A pointer that is neither null nor live counts as a dead use, yet the result stays 0 and
    // *handle is left alone. A live handle also gives 0, and no second object is made.
    call.liveHandle = false;
    ++s.deadUses;
  }
  call.handleAfter = handle != nullptr ? *handle : nullptr;
  call.result = result;
  if (s.recording) {
    s.calls.push_back(call);
  }
  return result;
}

int QEMOmniNotifApiIsConnected(QEMOmniNotifApiHandle handle) {
  std::lock_guard<std::mutex> lock(S().lock);
  FakeLibraryState& s = S();
  int answer;
  if (!s.script.empty()) {
    answer = s.script.front();
    s.script.pop_front();
  } else if (s.stateDefault) {
    answer = IsLive(s, handle) && static_cast<FakeHandle*>(handle)->connected ? 0 : -1;
  } else {
    answer = s.fixedDefault;
  }
  Call call;
  call.op = "IsConnected";
  call.handle = handle;
  call.result = answer;
  fake_notifapi::Record(s, std::move(call));
  return answer;
}

int QEMOmniNotifApiOnNotifySystem(QEMOmniNotifApiHandle handle, QEMOmniNotifApiHandler handler,
                                  void* context) {
  std::lock_guard<std::mutex> lock(S().lock);
  FakeLibraryState& s = S();
  int result = -1;
  if (fake_notifapi::IsLive(s, handle)) {
    FakeHandle* h = static_cast<FakeHandle*>(handle);
    h->handler = handler;
    h->context = context;
    result = 0;
  }
  Call call;
  call.op = "OnNotifySystem";
  call.handle = handle;
  call.handler = handler;
  call.context = context;
  call.result = result;
  fake_notifapi::Record(s, std::move(call));
  return result;
}

int QEMOmniNotifApiConnect(QEMOmniNotifApiHandle handle, const char* serverURL, const char* casURL,
                           const char* user, const char* platformID, void* reserved,
                           const char* lang) {
  std::unique_lock<std::mutex> lock(S().lock);
  FakeLibraryState& s = S();
  if (s.connectBlocks) {
    // Counted and announced before the wait, so that WaitForBlockedConnects sees this call.
    // Waiting releases the lock, so other calls, Destroy among them, go through meanwhile.
    ++s.blockedConnects;
    s.gateChanged.notify_all();
    // Bounded, so that a test that never releases the gate fails instead of hanging.
    s.gateChanged.wait_for(lock, std::chrono::seconds(60), [&s] { return !s.connectBlocks; });
    --s.blockedConnects;
  }
  int result = -1;
  // Looked up after the wait, not before: a handle destroyed in between gives -1 and is logged as
  // a dead use.
  if (fake_notifapi::IsLive(s, handle)) {
    static_cast<FakeHandle*>(handle)->connected = true;
    result = 0;
  }
  Call call;
  call.op = "Connect";
  call.handle = handle;
  call.texts = {fake_notifapi::Text(serverURL), fake_notifapi::Text(casURL),
                fake_notifapi::Text(user), fake_notifapi::Text(platformID),
                fake_notifapi::Text(lang)};
  call.context = reserved;
  call.result = result;
  fake_notifapi::Record(s, std::move(call));
  return result;
}

int QEMOmniNotifApiDisconnect(QEMOmniNotifApiHandle handle) {
  std::lock_guard<std::mutex> lock(S().lock);
  FakeLibraryState& s = S();
  int result = -1;
  if (fake_notifapi::IsLive(s, handle)) {
    static_cast<FakeHandle*>(handle)->connected = false;
    result = 0;
  }
  Call call;
  call.op = "Disconnect";
  call.handle = handle;
  call.result = result;
  fake_notifapi::Record(s, std::move(call));
  return result;
}

int QEMOmniNotifApiDestroy(QEMOmniNotifApiHandle* handle) {
  std::lock_guard<std::mutex> lock(S().lock);
  FakeLibraryState& s = S();
  Call call;
  call.op = "Destroy";
  call.handle = handle != nullptr ? *handle : nullptr;
  int result = -1;
  // A null pointer or a null handle gives -1 without counting as a dead use. In the other cases
  // the caller's field is nulled, even when the handle was dead already, so a second Destroy
  // through the same field finds null.
  if (handle != nullptr && *handle != nullptr) {
    if (fake_notifapi::IsLive(s, *handle)) {
      FakeHandle* h = static_cast<FakeHandle*>(*handle);
      s.live.erase(h);
      delete h;
      result = 0;
    } else {
      call.liveHandle = false;
      ++s.deadUses;
    }
    *handle = nullptr;
  }
  call.handleAfter = handle != nullptr ? *handle : nullptr;
  call.result = result;
  if (s.recording) {
    s.calls.push_back(call);
  }
  return result;
}

}  // extern "C"
