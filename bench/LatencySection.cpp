// End-to-end latency: server's send to the callback's entry.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSections.h"
#include "LibPeers.h"
#include "ZORIOmniNotification.h"

namespace zor::bench {
namespace {

using namespace std::chrono_literals;

// Reads notifications until the key `stopKey` comes or the connection ends, calling `callback`
// as the module would, with (payload, key): the synchronous loop, or with `async` the
// event-driven one.
void RawReadLoop(RawClient* client, NotificationCallback callback, const char* stopKey,
                 bool async) {
  // The lambda's result steers the loop: false ends it at the stop key, true asks for the next
  // notification.
  if (async) {
    client->ReadAsync([callback, stopKey](const std::string& key, const std::string& payload) {
      if (key == stopKey) return false;
      callback(payload.c_str(), key.c_str());
      return true;
    });
    return;
  }
  std::string key;
  std::string payload;
  while (client->Next(key, payload)) {
    // Tested before the callback, so the stop message never reaches a recorder, whose parser
    // expects a sequence number.
    if (key == stopKey) return;
    callback(payload.c_str(), key.c_str());
  }
}

constexpr const char* kLatencyKey = "bench.latency";
constexpr const char* kStopKey = "bench.stop";

// Shared by the thread that receives and the thread that sends. Record writes the sample first and
// then stores `last` with release order; a sender that reads `last` with acquire order and sees
// the sequence number also sees the sample. Reset has no such protection for `ns` and must run
// before notifications arrive.
struct LatencyRecorder {
  std::vector<std::int64_t> ns;  // by sequence number; -1 until received
  std::atomic<std::int64_t> last{-1};

  void Reset(std::size_t n) {
    ns.assign(n, -1);
    last.store(-1);
  }
  // The payload is "<sequence> <send time in ns> <filler>".
  void Record(const char* payload) {
    // The clock is read before parsing, so the parsing time stays out of the sample.
    const std::int64_t now = NowNs();
    char* end = nullptr;
    // strtoll leaves `end` just after the sequence number, and the second call skips the blank.
    // With "7 1000 updated", received at 51000, seq is 7, sent is 1000 and ns[7] becomes 50000.
    const long long seq = std::strtoll(payload, &end, 10);
    const long long sent = std::strtoll(end, nullptr, 10);
    // A sequence number outside the range given to Reset is not stored, which keeps the write
    // inside the vector.
    if (seq >= 0 && static_cast<std::size_t>(seq) < ns.size()) ns[seq] = now - sent;
    last.store(seq, std::memory_order_release);
  }
};

LatencyRecorder ModuleLatency;
LatencyRecorder RawLatency;
LatencyRecorder RawAsyncLatency;
LatencyRecorder WsppLatency;
LatencyRecorder LwsLatency;

void ModuleLatencyCallback(const char* payload, const char*) {
  ModuleLatency.Record(payload);
}

void RawLatencyCallback(const char* payload, const char*) {
  RawLatency.Record(payload);
}

void RawAsyncLatencyCallback(const char* payload, const char*) {
  RawAsyncLatency.Record(payload);
}

void WsppLatencyCallback(const char* payload, const char*) {
  WsppLatency.Record(payload);
}

void LwsLatencyCallback(const char* payload, const char*) {
  LwsLatency.Record(payload);
}

struct RawReader {
  std::unique_ptr<RawClient> client;
  std::thread thread;
  std::string user;
  std::atomic<pid_t> tid{0};  // the reading thread's
};

using Connector = std::function<std::unique_ptr<RawClient>(const RawTarget&, std::string*)>;

bool StartRawReader(RawReader& reader, const RawTarget& target, NotificationCallback callback,
                    bool async = false, const Connector& connect = ConnectRawClient) {
  std::string error;
  reader.user = target.user;
  reader.client = connect(target, &error);
  if (!reader.client) {
    std::fprintf(stderr, "%s client: %s\n", target.user.c_str(), error.c_str());
    return false;
  }
  reader.thread = std::thread([&reader, callback, async] {
    reader.tid.store(CurrentThreadId());
    RawReadLoop(reader.client.get(), callback, kStopKey, async);
  });
  return true;
}

// Ends a reader by sending it the stop key, addressed to its own user so that the other reader
// keeps running. The join comes before Close and reset because the thread uses the client until
// its loop returns.
void StopRawReader(RawReader& reader, devserver::DevServer& server) {
  devserver::PublishRequest stop;
  stop.key = kStopKey;
  stop.payload = "stop";
  stop.users.emplace(1, reader.user);
  server.Publish(stop);
  if (reader.thread.joinable()) reader.thread.join();
  if (reader.client) reader.client->Close();
  reader.client.reset();
}

constexpr std::size_t kMaxLost = 20;
constexpr const char* kRawUser = "bench-raw";
constexpr const char* kRawAsyncUser = "bench-raw-async";
constexpr const char* kWsppUser = "bench-websocketpp";
constexpr const char* kLwsUser = "bench-libwebsockets";

// Context switches per notification of some threads over the measured part of the run.
double SwitchesPerNotification(long before, long after, std::size_t notifications) {
  if (before < 0 || after < 0 || notifications == 0) return -1;
  return static_cast<double>(after - before) / static_cast<double>(notifications);
}

std::string FormatSwitches(double perNotification) {
  if (perNotification < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", perNotification);
  return text;
}

// The receiving threads of every client on one processor, every other thread of the process on
// the others, for the span of the measurement. Where the scheduler puts each thread otherwise
// differs from run to run and from client to client, and it moved the module's figure against
// the raw client's by more than the difference being measured (1.10 to 1.38 in five runs in a
// row). Pinned, every client is woken on the same processor, out of the same idle state, with
// the same neighbours in its caches. Not done with fewer than four processors.
class ReceiversPinned {
 public:
  explicit ReceiversPinned(const std::vector<pid_t>& receiving) {
    CPU_ZERO(&_Allowed);
    if (sched_getaffinity(0, sizeof _Allowed, &_Allowed) != 0 || CPU_COUNT(&_Allowed) < 4) return;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &_Allowed)) _Processor = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(_Processor, &one);
    cpu_set_t rest = _Allowed;
    CPU_CLR(_Processor, &rest);
    for (const pid_t tid : ThreadIds()) {
      const bool receives = std::find(receiving.begin(), receiving.end(), tid) != receiving.end();
      sched_setaffinity(tid, sizeof(cpu_set_t), receives ? &one : &rest);
    }
  }
  ~ReceiversPinned() {
    if (_Processor < 0) return;
    for (const pid_t tid : ThreadIds()) sched_setaffinity(tid, sizeof(cpu_set_t), &_Allowed);
  }
  ReceiversPinned(const ReceiversPinned&) = delete;
  ReceiversPinned& operator=(const ReceiversPinned&) = delete;

  int Processor() const { return _Processor; }  // -1: not pinned

 private:
  cpu_set_t _Allowed;
  int _Processor = -1;
};

}  // namespace

void LatencySection(Table& table, const Options& options, devserver::DevServer& server) {
  const std::int64_t warmup = options.quick ? 1000 : 5000;
  const std::int64_t samples = options.quick ? 10000 : 100000;  // the five clients together
  const std::int64_t total = warmup + samples;
  LatencyRecorder* const recorders[] = {&ModuleLatency, &RawLatency, &RawAsyncLatency, &WsppLatency,
                                        &LwsLatency};
  for (LatencyRecorder* r : recorders) r->Reset(static_cast<std::size_t>(total));

  RawTarget target;
  target.port = server.Port();
  target.user = kRawUser;
  RawTarget asyncTarget = target;
  asyncTarget.user = kRawAsyncUser;
  RawTarget wsppTarget = target;
  wsppTarget.user = kWsppUser;
  RawTarget lwsTarget = target;
  lwsTarget.user = kLwsUser;
  RawReader raw;
  RawReader rawAsync;
  RawReader wspp;
  RawReader lws;
  RawReader* const readers[] = {&raw, &rawAsync, &wspp, &lws};
  auto stopReaders = [&] {
    for (RawReader* reader : readers) StopRawReader(*reader, server);
  };
  const Connector wsppConnect = [](const RawTarget& t, std::string* error) {
    return ConnectPeerClient(PeerLibrary::kWebsocketpp, t, error);
  };
  const Connector lwsConnect = [](const RawTarget& t, std::string* error) {
    return ConnectPeerClient(PeerLibrary::kLibwebsockets, t, error);
  };
  if (!StartRawReader(raw, target, &RawLatencyCallback) ||
      !StartRawReader(rawAsync, asyncTarget, &RawAsyncLatencyCallback, true) ||
      !StartRawReader(wspp, wsppTarget, &WsppLatencyCallback, true, wsppConnect) ||
      !StartRawReader(lws, lwsTarget, &LwsLatencyCallback, true, lwsConnect)) {
    table.Note("Latency: a raw client or a peer could not connect.");
    stopReaders();
    return;
  }
  const std::vector<pid_t> threadsBefore = ThreadIds();
  ZORIOmniNotification* notifier = FreshNotifier(server.BaseUrl());
  if (notifier == nullptr || notifier->RegisterCallback(kLatencyKey, &ModuleLatencyCallback) != 0) {
    table.Note("Latency: the module could not register its callback.");
    stopReaders();
    if (notifier != nullptr) notifier->Release();
    return;
  }
  server.WaitForClients(5, 10s);
  SpinUntil([&] { return raw.tid && rawAsync.tid && wspp.tid && lws.tid; }, 10s);

  // Every client stays connected; each notification is addressed to one of them by its user,
  // in turn. A notification sent to all would be written to one client after the other, and
  // on this kind of machine a later write comes tens of microseconds after the first.
  struct Receiver {
    const char* user;
    LatencyRecorder* recorder;
    std::vector<pid_t> threads;
    long switchesAtWarm = -1;
    long switchesAtEnd = -1;
    long long cpuAtWarm = -1;
    long long cpuAtEnd = -1;
    std::size_t received = 0;  // after the warm-up
  };
  Receiver receivers[] = {{kModuleUser, &ModuleLatency, {}},
                          {kRawUser, &RawLatency, {raw.tid.load()}},
                          {kRawAsyncUser, &RawAsyncLatency, {rawAsync.tid.load()}},
                          {kWsppUser, &WsppLatency, {wspp.tid.load()}},
                          {kLwsUser, &LwsLatency, {lws.tid.load()}}};
  constexpr std::int64_t kReceivers = 5;
  std::optional<ReceiversPinned> pinned;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gapUs(20, 80);
  std::size_t lost = 0;
  devserver::PublishRequest request;
  request.key = kLatencyKey;
  request.users.emplace(1);
  for (std::int64_t seq = 0; seq < total; ++seq) {
    if (seq == warmup) {
      // The threads that the module's connection brought, the library's two, counted once the
      // second has surely started (the first starts it after the connect).
      receivers[0].threads = NewThreads(threadsBefore, ThreadIds());
      std::vector<pid_t> receiving;
      for (const Receiver& r : receivers) {
        receiving.insert(receiving.end(), r.threads.begin(), r.threads.end());
      }
      pinned.emplace(receiving);
      for (Receiver& r : receivers) {
        r.switchesAtWarm = VoluntarySwitches(r.threads);
        r.cpuAtWarm = CpuNanos(r.threads);
      }
    }
    Receiver& to = receivers[seq % kReceivers];
    (*request.users)[0] = to.user;
    char payload[96];
    std::snprintf(payload, sizeof payload, "%lld %lld updated:3f2a9c01:revision-42",
                  static_cast<long long>(seq), static_cast<long long>(NowNs()));
    request.payload = payload;
    server.Publish(request);
    LatencyRecorder* recorder = to.recorder;
    if (!SpinUntil(
            [recorder, seq] { return recorder->last.load(std::memory_order_acquire) >= seq; },
            1s)) {
      // A client that has stopped receiving would otherwise cost a second per notification.
      if (++lost == kMaxLost) break;
    }
    if (seq >= warmup) ++to.received;
    // The receiver is back in its read before the next one is sent.
    BusyWait(std::chrono::microseconds(gapUs(rng)));
  }
  for (Receiver& r : receivers) {
    r.switchesAtEnd = VoluntarySwitches(r.threads);
    r.cpuAtEnd = CpuNanos(r.threads);
  }
  const int processor = pinned ? pinned->Processor() : -1;
  pinned.reset();
  stopReaders();
  notifier->UnregisterCallback(kLatencyKey);
  notifier->Release();
  ResetNotifier();

  auto collect = [warmup, total](const LatencyRecorder& r) {
    std::vector<double> ns;
    for (std::int64_t i = warmup; i < total; ++i) {
      if (r.ns[i] >= 0) ns.push_back(static_cast<double>(r.ns[i]));
    }
    return Summarise(ns);
  };
  const Summary m = collect(ModuleLatency);
  const Summary r = collect(RawLatency);
  const Summary a = collect(RawAsyncLatency);
  const Summary w = collect(WsppLatency);
  const Summary l = collect(LwsLatency);
  if (m.count == 0 || r.count == 0 || a.count == 0 || w.count == 0 || l.count == 0) {
    table.Note("Latency: no samples.");
    return;
  }
  const std::string n = " (n=" + std::to_string(m.count) + " / " + std::to_string(r.count) + ")";
  table.Add("Latency, server send to callback, p50" + n, FormatNanos(m.p50), FormatNanos(r.p50),
            m.p50 / r.p50, Goal::RatioAtMost(1.05));
  table.Add("Latency p99", FormatNanos(m.p99), FormatNanos(r.p99), m.p99 / r.p99,
            Goal::RatioAtMost(1.10));
  // The better of the two other libraries at each figure.
  const bool wsppBetterAt50 = w.p50 <= l.p50;
  const bool wsppBetterAt99 = w.p99 <= l.p99;
  table.Add(std::string("Latency p50 vs the best peer (") +
                (wsppBetterAt50 ? "websocketpp" : "libwebsockets") + ")",
            FormatNanos(m.p50), FormatNanos(std::min(w.p50, l.p50)), m.p50 / std::min(w.p50, l.p50),
            Goal::RatioAtMost(1.00));
  table.Add(std::string("Latency p99 vs the best peer (") +
                (wsppBetterAt99 ? "websocketpp" : "libwebsockets") + ")",
            FormatNanos(m.p99), FormatNanos(std::min(w.p99, l.p99)), m.p99 / std::min(w.p99, l.p99),
            Goal::RatioAtMost(1.00));
  table.Add("Latency p99.9", FormatNanos(m.p999), FormatNanos(r.p999), m.p999 / r.p999,
            Goal::None());
  table.Add("Latency max", FormatNanos(m.max), FormatNanos(r.max), m.max / r.max, Goal::None());
  table.Add("(diagnostic) Latency p50 vs raw event-driven (async_read) loop", FormatNanos(m.p50),
            FormatNanos(a.p50), m.p50 / a.p50, Goal::None());
  table.Add("(diagnostic) Latency p99 vs raw event-driven loop", FormatNanos(m.p99),
            FormatNanos(a.p99), m.p99 / a.p99, Goal::None());
  table.Add("(peer) websocketpp latency p50 / p99, vs raw",
            FormatNanos(w.p50) + " / " + FormatNanos(w.p99),
            FormatNanos(r.p50) + " / " + FormatNanos(r.p99), w.p50 / r.p50, Goal::None());
  table.Add("(peer) libwebsockets latency p50 / p99, vs raw",
            FormatNanos(l.p50) + " / " + FormatNanos(l.p99),
            FormatNanos(r.p50) + " / " + FormatNanos(r.p99), l.p50 / r.p50, Goal::None());

  // Voluntary context switches of the receiving threads per notification: the module's count is
  // of the library's threads (" / N threads"), the others' of their one reading thread.
  double perNotification[kReceivers];
  for (std::int64_t i = 0; i < kReceivers; ++i) {
    const Receiver& rc = receivers[i];
    perNotification[i] = SwitchesPerNotification(rc.switchesAtWarm, rc.switchesAtEnd, rc.received);
  }
  const double rawSwitches = perNotification[1];
  table.Add("Context switches per isolated notification (module: " +
                std::to_string(receivers[0].threads.size()) + " threads) vs raw",
            FormatSwitches(perNotification[0]), FormatSwitches(rawSwitches),
            perNotification[0] >= 0 && rawSwitches > 0 ? perNotification[0] / rawSwitches : -1,
            Goal::ValueAtMost(1.10, "module <= 1.10"), perNotification[0]);
  table.Add("(peer) context switches per notification: raw async / websocketpp / libwebsockets",
            FormatSwitches(perNotification[2]) + " / " + FormatSwitches(perNotification[3]) +
                " / " + FormatSwitches(perNotification[4]),
            FormatSwitches(rawSwitches), -1, Goal::None());
  // Processor time of the same threads per notification: work, in the kernel too, that an
  // isolated notification costs its client, whether or not it lies before the callback.
  double cpuPer[kReceivers];
  for (std::int64_t i = 0; i < kReceivers; ++i) {
    const Receiver& rc = receivers[i];
    cpuPer[i] =
        rc.cpuAtWarm >= 0 && rc.cpuAtEnd >= 0 && rc.received > 0
            ? static_cast<double>(rc.cpuAtEnd - rc.cpuAtWarm) / static_cast<double>(rc.received)
            : -1;
  }
  if (cpuPer[0] >= 0 && cpuPer[1] > 0) {
    table.Add("(diagnostic) Processor time per isolated notification, receiving threads, vs raw",
              FormatNanos(cpuPer[0]), FormatNanos(cpuPer[1]), cpuPer[0] / cpuPer[1], Goal::None());
    table.Add(
        "(peer) processor time per notification: raw async / websocketpp / libwebsockets",
        FormatNanos(cpuPer[2]) + " / " + FormatNanos(cpuPer[3]) + " / " + FormatNanos(cpuPer[4]),
        FormatNanos(cpuPer[1]), -1, Goal::None());
  }
  table.Note(processor >= 0
                 ? "Latency: the clients' receiving threads ran on processor " +
                       std::to_string(processor) + ", the rest of the bench on the others."
                 : std::string("Latency: threads not pinned (fewer than four processors)."));
  if (lost > 0) {
    table.Note("Latency: " + std::to_string(lost) +
               " notifications did not reach their client within 1 s.");
  }
}

}  // namespace zor::bench
