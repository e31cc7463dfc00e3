// Throughput on one connection, against a server that is never the bottleneck.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSections.h"
#include "LibPeers.h"
#include "ZORIOmniNotification.h"

namespace zor::bench {
namespace {

using namespace std::chrono_literals;

// Measures how many notifications a second reach a callback over one connection, for the module,
// for hand-written read loops and for two library clients. Each run resets one shared counter,
// connects its client, has the bulk server blast typical payloads, and waits until the callback
// meets the payload "end". The rate comes from the times the callback stored. Because the counter
// is shared, runs must follow one another and never overlap. ThroughputSection repeats the runs
// and reports ratios of their medians.
constexpr const char* kThroughputKey = "bench.throughput";
constexpr const char* kTypicalPayload = R"({"id":"3f2a9c01","event":"updated","revision":"42"})";

struct ThroughputCounter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::int64_t> firstNs{0};
  std::atomic<std::int64_t> endNs{0};
  std::atomic<bool> done{false};

  // Must run before a client can deliver anything: a leftover count would keep firstNs from being
  // set, and a leftover done would end the next wait at once.
  void Reset() {
    count = 0;
    firstNs = 0;
    endNs = 0;
    done = false;
  }
};

ThroughputCounter Throughput;

// Module and raw clients both end up here, so each pays the same bookkeeping for a notification.
void ThroughputCallback(const char* payload, const char*) {
  const std::int64_t now = NowNs();
  // fetch_add returns the value before the addition, so exactly one call after a reset sees 0 and
  // stamps the start.
  if (Throughput.count.fetch_add(1, std::memory_order_relaxed) == 0) {
    Throughput.firstNs.store(now, std::memory_order_relaxed);
  }
  // The first-character test spares the typical payload, which begins with a brace, the strcmp.
  if (payload[0] == 'e' && std::strcmp(payload, "end") == 0) {
    Throughput.endNs.store(now, std::memory_order_relaxed);
    // Release pairs with the acquire in the waits: a waiter that sees done also sees endNs and
    // firstNs.
    Throughput.done.store(true, std::memory_order_release);
  }
}

// Notifications per second from the first to the last; 0 when the run failed.
double ThroughputRate() {
  const double seconds =
      static_cast<double>(Throughput.endNs.load() - Throughput.firstNs.load()) / 1e9;
  const auto n = Throughput.count.load();
  // The time spans the gaps between notifications, one fewer than their number: 5 notifications
  // over 2 s give 4 / 2 = 2 a second.
  return seconds > 0 && n > 1 ? static_cast<double>(n - 1) / seconds : 0;
}

double ModuleThroughput(BulkServer& bulk, std::size_t count) {
  Throughput.Reset();
  ZORIOmniNotification* notifier = FreshNotifier(bulk.BaseUrl());
  if (notifier == nullptr) return 0;
  double rate = 0;
  // The callback is registered before the blast so that it can time the first notification. Any
  // step that fails skips the rest and leaves the rate at 0, while the cleanup below still runs.
  if (notifier->RegisterCallback(kThroughputKey, &ThroughputCallback) == 0 &&
      bulk.Blast(count, kThroughputKey, kTypicalPayload, 10s) &&
      SleepUntil([] { return Throughput.done.load(std::memory_order_acquire); }, 120s)) {
    rate = ThroughputRate();
  }
  notifier->UnregisterCallback(kThroughputKey);
  notifier->Release();
  ResetNotifier();
  return rate;
}

// The hand-written client on its own thread: the synchronous read loop, or with `async` the
// event-driven one.
double RawThroughput(BulkServer& bulk, std::size_t count, bool async,
                     std::optional<PeerLibrary> peer = std::nullopt) {
  Throughput.Reset();
  RawTarget target;
  target.port = bulk.Port();
  std::string error;
  std::unique_ptr<RawClient> client =
      peer ? ConnectPeerClient(*peer, target, &error) : ConnectRawClient(target, &error);
  if (!client) return 0;
  // Reading starts before the blast, so frames are drained while the server sends.
  std::thread reader([&client, async] {
    if (async) {
      client->ReadAsync([](const std::string& key, const std::string& payload) {
        ThroughputCallback(payload.c_str(), key.c_str());
        return !Throughput.done.load(std::memory_order_relaxed);
      });
      return;
    }
    std::string key;
    std::string payload;
    while (client->Next(key, payload)) {
      ThroughputCallback(payload.c_str(), key.c_str());
      // Relaxed is enough here, as this same thread set the flag in the callback.
      if (Throughput.done.load(std::memory_order_relaxed)) return;
    }
  });
  double rate = 0;
  if (bulk.Blast(count, kThroughputKey, kTypicalPayload, 10s) &&
      SleepUntil([] { return Throughput.done.load(std::memory_order_acquire); }, 120s)) {
    rate = ThroughputRate();
  }
  // The thread holds client by reference, so it has to finish before the client is closed and
  // destroyed.
  reader.join();
  client->Close();
  return rate;
}

}  // namespace

void ThroughputSection(Table& table, const Options& options, BulkServer& bulk) {
  const std::size_t count = options.quick ? 50000 : 300000;
  const int runs = options.quick ? 1 : 5;
  std::vector<double> module;
  std::vector<double> numbered;
  std::vector<double> raw;
  std::vector<double> rawAsync;
  std::vector<double> wspp;
  std::vector<double> lws;
  // The kinds take turns within each round, so a slow spell of the machine is not borne by one
  // kind alone.
  for (int i = 0; i < runs; ++i) {
    module.push_back(ModuleThroughput(bulk, count));
    bulk.SetNumbered(true);
    numbered.push_back(ModuleThroughput(bulk, count));
    // Switched back so that the raw and peer runs, and the next round's plain module run, get
    // unnumbered frames.
    bulk.SetNumbered(false);
    raw.push_back(RawThroughput(bulk, count, false));
    rawAsync.push_back(RawThroughput(bulk, count, true));
    wspp.push_back(RawThroughput(bulk, count, true, PeerLibrary::kWebsocketpp));
    lws.push_back(RawThroughput(bulk, count, true, PeerLibrary::kLibwebsockets));
  }
  const double n = Median(numbered);
  const double m = Median(module);
  const double r = Median(raw);
  const double a = Median(rawAsync);
  const double w = Median(wspp);
  const double l = Median(lws);
  // A failed run counts as 0, so with five runs a median reaches 0 once three have failed. The
  // numbered median is left out here, since it only decides whether the last row appears.
  if (m <= 0 || r <= 0 || a <= 0 || w <= 0 || l <= 0) {
    table.Note("Throughput: a run failed.");
    return;
  }
  const std::string what =
      " (" + std::to_string(count / 1000) + "k, median of " + std::to_string(runs) + ")";
  // The one row with a goal: 900k against a raw 1000k gives 0.9 and misses it.
  table.Add("Throughput, one connection, vs raw synchronous read loop" + what, FormatRate(m),
            FormatRate(r), m / r, Goal::RatioAtLeast(1.00));
  table.Add(std::string("Throughput vs the best peer (") +
                (w >= l ? "websocketpp" : "libwebsockets") + ", event-driven)",
            FormatRate(m), FormatRate(std::max(w, l)), m / std::max(w, l), Goal::None());
  table.Add("(peer) throughput of websocketpp / libwebsockets, vs raw",
            FormatRate(w) + " / " + FormatRate(l), FormatRate(r), std::max(w, l) / r, Goal::None());
  table.Add("(diagnostic) Throughput vs raw event-driven (async_read) loop", FormatRate(m),
            FormatRate(a), m / a, Goal::None());
  // Each frame skimmed for its number on the reading thread, against unnumbered frames.
  if (n > 0) {
    table.Add("(diagnostic) Throughput with numbered notifications in a session, vs without",
              FormatRate(n), FormatRate(m), n / m, Goal::None());
  }
}

}  // namespace zor::bench
