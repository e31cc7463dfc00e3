// End-to-end latency: server's send to the callback's entry.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSections.h"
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

// A NotificationCallback carries no context pointer, so each client has its own global recorder
// and a small function that feeds it.
LatencyRecorder ModuleLatency;
LatencyRecorder RawLatency;
LatencyRecorder RawAsyncLatency;

void ModuleLatencyCallback(const char* payload, const char*) {
  ModuleLatency.Record(payload);
}

void RawLatencyCallback(const char* payload, const char*) {
  RawLatency.Record(payload);
}

void RawAsyncLatencyCallback(const char* payload, const char*) {
  RawAsyncLatency.Record(payload);
}

// The thread works on a plain pointer to `client`, so the client must outlive it. StopRawReader
// keeps that order.
struct RawReader {
  std::unique_ptr<RawClient> client;
  std::thread thread;
  std::string user;
};

// Connects on the calling thread and starts the reading thread only on success. After a failure
// `client` is null and `thread` is not joinable, a state StopRawReader accepts.
bool StartRawReader(RawReader& reader, const RawTarget& target, NotificationCallback callback,
                    bool async = false) {
  std::string error;
  reader.user = target.user;
  reader.client = ConnectRawClient(target, &error);
  if (!reader.client) {
    std::fprintf(stderr, "raw client: %s\n", error.c_str());
    return false;
  }
  reader.thread = std::thread(RawReadLoop, reader.client.get(), callback, kStopKey, async);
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

}  // namespace

// Measures three clients side by side: the module, a synchronous raw reader and an event-driven
// one. One notification is sent at a time, and the next waits until its receiver has recorded it
// or a second has passed, so a sample does not normally include queueing behind an earlier one.
void LatencySection(Table& table, const Options& options, devserver::DevServer& server) {
  // Both counts divide by three, so each client gets an equal share: in quick mode 200 warm-up
  // notifications and 2000 samples, otherwise 1000 and 20000.
  const std::int64_t warmup = options.quick ? 600 : 3000;
  const std::int64_t samples = options.quick ? 6000 : 60000;  // the three clients together
  const std::int64_t total = warmup + samples;
  // Each recorder has room for the whole sequence although only a third of it is addressed to its
  // client; the other entries stay -1.
  for (LatencyRecorder* r : {&ModuleLatency, &RawLatency, &RawAsyncLatency}) {
    r->Reset(static_cast<std::size_t>(total));
  }

  RawTarget target;
  target.port = server.Port();
  target.user = kRawUser;
  RawTarget asyncTarget = target;
  asyncTarget.user = kRawAsyncUser;
  RawReader raw;
  RawReader rawAsync;
  if (!StartRawReader(raw, target, &RawLatencyCallback) ||
      !StartRawReader(rawAsync, asyncTarget, &RawAsyncLatencyCallback, true)) {
    table.Note("Latency: a raw client could not connect.");
    StopRawReader(raw, server);
    StopRawReader(rawAsync, server);
    return;
  }
  ZORIOmniNotification* notifier = FreshNotifier(server.BaseUrl());
  if (notifier == nullptr || notifier->RegisterCallback(kLatencyKey, &ModuleLatencyCallback) != 0) {
    table.Note("Latency: the module could not register its callback.");
    StopRawReader(raw, server);
    StopRawReader(rawAsync, server);
    if (notifier != nullptr) notifier->Release();
    return;
  }
  // The three are the two raw readers and the module.
  server.WaitForClients(3, 10s);

  // Every client stays connected; each notification is addressed to one of them by its user,
  // in turn. A notification sent to all would be written to one client after the other, and
  // on this kind of machine a later write comes tens of microseconds after the first.
  struct Receiver {
    const char* user;
    LatencyRecorder* recorder;
  };
  const Receiver receivers[] = {
      {kModuleUser, &ModuleLatency}, {kRawUser, &RawLatency}, {kRawAsyncUser, &RawAsyncLatency}};
  // The fixed seed repeats the same gaps from run to run, which keeps runs comparable.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gapUs(20, 80);
  // Counts waits that ran out, over the three clients together. At kMaxLost the loop ends, so
  // timeouts cost about 20 s at most. A notification that arrives after its second is counted here
  // and can still leave a sample.
  std::size_t lost = 0;
  devserver::PublishRequest request;
  request.key = kLatencyKey;
  request.users.emplace(1);
  for (std::int64_t seq = 0; seq < total; ++seq) {
    // Sequence numbers 0, 3, 6 go to the module, 1, 4, 7 to the synchronous reader and 2, 5, 8 to
    // the event-driven one.
    const Receiver& to = receivers[seq % 3];
    (*request.users)[0] = to.user;
    char payload[96];
    // The send time is taken while the payload is formatted, so the sample also covers the rest of
    // the formatting and the Publish call.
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
    // The receiver is back in its read before the next one is sent.
    BusyWait(std::chrono::microseconds(gapUs(rng)));
  }
  // Joining the readers here means their recorders are no longer written when `collect` reads
  // them.
  StopRawReader(raw, server);
  StopRawReader(rawAsync, server);
  notifier->UnregisterCallback(kLatencyKey);
  notifier->Release();
  ResetNotifier();

  // Skips the warm-up by sequence number, then drops the -1 entries, which belong to another
  // client or never arrived. In quick mode it looks at 600 to 6599 and finds at most 2000 samples
  // per client.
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
  // An early end of the loop, for instance during the warm-up, can leave a client without samples
  // and so without percentiles to divide.
  if (m.count == 0 || r.count == 0 || a.count == 0) {
    table.Note("Latency: no samples.");
    return;
  }
  // Shows the sample counts of the module and the synchronous reader, the two sides of the main
  // rows.
  const std::string n = " (n=" + std::to_string(m.count) + " / " + std::to_string(r.count) + ")";
  table.Add("Latency, server send to callback, p50" + n, FormatNanos(m.p50), FormatNanos(r.p50),
            m.p50 / r.p50, Goal::RatioAtMost(1.10));
  table.Add("Latency p99", FormatNanos(m.p99), FormatNanos(r.p99), m.p99 / r.p99,
            Goal::RatioAtMost(1.20));
  table.Add("Latency p99.9", FormatNanos(m.p999), FormatNanos(r.p999), m.p999 / r.p999,
            Goal::None());
  table.Add("Latency max", FormatNanos(m.max), FormatNanos(r.max), m.max / r.max, Goal::None());
  table.Add("(diagnostic) Latency p50 vs raw event-driven (async_read) loop", FormatNanos(m.p50),
            FormatNanos(a.p50), m.p50 / a.p50, Goal::None());
  table.Add("(diagnostic) Latency p99 vs raw event-driven loop", FormatNanos(m.p99),
            FormatNanos(a.p99), m.p99 / a.p99, Goal::None());
  if (lost > 0) {
    table.Note("Latency: " + std::to_string(lost) +
               " notifications did not reach their client within 1 s.");
  }
}

}  // namespace zor::bench
