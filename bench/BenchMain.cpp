// zor-bench: the module measured against what a component could use instead, in one run, as
// ratios. Not a test: nothing here passes or fails on a time; the table says which goals the
// figures of this run meet.
//
// The module is used as components use it: the notifier comes from the access point, its
// endpoint from the environment (on-premise mode, "LumoraUrl" = the server's base URL), and its
// connection goes over loopback to a real server in this process. Every baseline runs in the
// same process against the same server, interleaved with the module's runs so that the
// machine's drift hits both alike.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BeastPeers.h"
#include "BenchReport.h"
#include "CurlPoster.h"
#include "DevServer.h"
#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationServices.h"
#include "http/ZORHttpClient.h"
#include "test_pki.h"

namespace zor::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  bool quick = false;  // far fewer samples: checks that everything runs, figures are rough
  std::vector<std::string> only;  // the sections to run; all when empty

  bool Runs(const char* section) const {
    return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
  }
};

// The access point's notifier caches its endpoint; a fresh one reads the environment again.
void ResetNotifier() {
  ZOROmniNotificationServices reset;
}

ZORIOmniNotification* FreshNotifier(const std::string& baseUrl) {
  ResetNotifier();
  setenv("LumoraUrl", baseUrl.c_str(), 1);
  return ZOROmniNotificationServices::GetOmniNotifierInstance();
}

// Spins until `done` holds or the deadline passes; the measured threads are never made to wait
// for a wake-up of this one.
template <class Predicate>
bool SpinUntil(Predicate done, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sleeps between looks: for waits whose end is timed by the measured threads themselves, so that
// the waiting thread takes no processor from them.
template <class Predicate>
bool SleepUntil(Predicate done, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void BusyWait(std::chrono::nanoseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
  }
}

// Reads notifications until the key `stopKey` comes or the connection ends, calling `callback`
// as the module would, with (payload, key): the synchronous loop, or with `async` the
// event-driven one.
void RawReadLoop(RawClient* client, NotificationCallback callback, const char* stopKey,
                 bool async) {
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
    if (key == stopKey) return;
    callback(payload.c_str(), key.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// End-to-end latency: server's send to the callback's entry.

constexpr const char* kLatencyKey = "bench.latency";
constexpr const char* kStopKey = "bench.stop";

struct LatencyRecorder {
  std::vector<std::int64_t> ns;  // by sequence number; -1 until received
  std::atomic<std::int64_t> last{-1};

  void Reset(std::size_t n) {
    ns.assign(n, -1);
    last.store(-1);
  }
  // The payload is "<sequence> <send time in ns> <filler>".
  void Record(const char* payload) {
    const std::int64_t now = NowNs();
    char* end = nullptr;
    const long long seq = std::strtoll(payload, &end, 10);
    const long long sent = std::strtoll(end, nullptr, 10);
    if (seq >= 0 && static_cast<std::size_t>(seq) < ns.size()) ns[seq] = now - sent;
    last.store(seq, std::memory_order_release);
  }
};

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

struct RawReader {
  std::unique_ptr<RawClient> client;
  std::thread thread;
  std::string user;
};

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

constexpr const char* kModuleUser = "bench";  // ZOR_USER_ID, set in Run
constexpr std::size_t kMaxLost = 20;
constexpr const char* kRawUser = "bench-raw";
constexpr const char* kRawAsyncUser = "bench-raw-async";

void LatencySection(Table& table, const Options& options, devserver::DevServer& server) {
  const std::int64_t warmup = options.quick ? 600 : 3000;
  const std::int64_t samples = options.quick ? 6000 : 60000;  // the three clients together
  const std::int64_t total = warmup + samples;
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
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gapUs(20, 80);
  std::size_t lost = 0;
  devserver::PublishRequest request;
  request.key = kLatencyKey;
  request.users.emplace(1);
  for (std::int64_t seq = 0; seq < total; ++seq) {
    const Receiver& to = receivers[seq % 3];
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
    // The receiver is back in its read before the next one is sent.
    BusyWait(std::chrono::microseconds(gapUs(rng)));
  }
  StopRawReader(raw, server);
  StopRawReader(rawAsync, server);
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
  if (m.count == 0 || r.count == 0 || a.count == 0) {
    table.Note("Latency: no samples.");
    return;
  }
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

// ---------------------------------------------------------------------------------------------
// Throughput on one connection, against a server that is never the bottleneck.

constexpr const char* kThroughputKey = "bench.throughput";
constexpr const char* kThroughputPayload = R"({"id":"3f2a9c01","event":"updated","revision":"42"})";

struct ThroughputCounter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::int64_t> firstNs{0};
  std::atomic<std::int64_t> endNs{0};
  std::atomic<bool> done{false};

  void Reset() {
    count = 0;
    firstNs = 0;
    endNs = 0;
    done = false;
  }
};

ThroughputCounter Throughput;

void ThroughputCallback(const char* payload, const char*) {
  const std::int64_t now = NowNs();
  if (Throughput.count.fetch_add(1, std::memory_order_relaxed) == 0) {
    Throughput.firstNs.store(now, std::memory_order_relaxed);
  }
  if (payload[0] == 'e' && std::strcmp(payload, "end") == 0) {
    Throughput.endNs.store(now, std::memory_order_relaxed);
    Throughput.done.store(true, std::memory_order_release);
  }
}

// Notifications per second from the first to the last; 0 when the run failed.
double ThroughputRate() {
  const double seconds =
      static_cast<double>(Throughput.endNs.load() - Throughput.firstNs.load()) / 1e9;
  const auto n = Throughput.count.load();
  return seconds > 0 && n > 1 ? static_cast<double>(n - 1) / seconds : 0;
}

double ModuleThroughput(BulkServer& bulk, std::size_t count) {
  Throughput.Reset();
  ZORIOmniNotification* notifier = FreshNotifier(bulk.BaseUrl());
  if (notifier == nullptr) return 0;
  double rate = 0;
  if (notifier->RegisterCallback(kThroughputKey, &ThroughputCallback) == 0 &&
      bulk.Blast(count, kThroughputKey, kThroughputPayload, 10s) &&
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
double RawThroughput(BulkServer& bulk, std::size_t count, bool async) {
  Throughput.Reset();
  RawTarget target;
  target.port = bulk.Port();
  std::string error;
  std::unique_ptr<RawClient> client = ConnectRawClient(target, &error);
  if (!client) return 0;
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
      if (Throughput.done.load(std::memory_order_relaxed)) return;
    }
  });
  double rate = 0;
  if (bulk.Blast(count, kThroughputKey, kThroughputPayload, 10s) &&
      SleepUntil([] { return Throughput.done.load(std::memory_order_acquire); }, 120s)) {
    rate = ThroughputRate();
  }
  reader.join();
  client->Close();
  return rate;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void ThroughputSection(Table& table, const Options& options, BulkServer& bulk) {
  const std::size_t count = options.quick ? 50000 : 300000;
  const int runs = options.quick ? 1 : 5;
  std::vector<double> module;
  std::vector<double> raw;
  std::vector<double> rawAsync;
  for (int i = 0; i < runs; ++i) {
    module.push_back(ModuleThroughput(bulk, count));
    raw.push_back(RawThroughput(bulk, count, false));
    rawAsync.push_back(RawThroughput(bulk, count, true));
  }
  const double m = Median(module);
  const double r = Median(raw);
  const double a = Median(rawAsync);
  if (m <= 0 || r <= 0 || a <= 0) {
    table.Note("Throughput: a run failed.");
    return;
  }
  const std::string what =
      " (" + std::to_string(count / 1000) + "k, median of " + std::to_string(runs) + ")";
  table.Add("Throughput, one connection, vs raw synchronous read loop" + what, FormatRate(m),
            FormatRate(r), m / r, Goal::RatioAtLeast(0.90));
  table.Add("(diagnostic) Throughput vs raw event-driven (async_read) loop", FormatRate(m),
            FormatRate(a), m / a, Goal::None());
}

// ---------------------------------------------------------------------------------------------
// In-process dispatch, measured by zor-bench-dispatch, which links the module's objects.

void DispatchSection(Table& table, const Options& options) {
  const std::string command =
      std::string(ZOR_BENCH_DISPATCH_PATH) + (options.quick ? " --quick" : "");
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) {
    table.Note("Dispatch: zor-bench-dispatch could not be started.");
    return;
  }
  char line[256];
  int rows = 0;
  struct Copies {
    int keys;
    double moduleNs, copiesNs;
  };
  std::vector<Copies> withCopies;
  while (std::fgets(line, sizeof line, child) != nullptr) {
    int keys = 0;
    double moduleNs = 0;
    double baselineNs = 0;
    double copiesNs = 0;
    if (std::sscanf(line, "dispatch %d %lf %lf %lf", &keys, &moduleNs, &baselineNs, &copiesNs) !=
        4) {
      continue;
    }
    table.Add(
        "Dispatch, handler to callback, " + std::to_string(keys) + (keys == 1 ? " key" : " keys"),
        FormatNanos(moduleNs), FormatNanos(baselineNs), moduleNs / baselineNs,
        Goal::RatioAtMost(2.0));
    withCopies.push_back({keys, moduleNs, copiesNs});
    ++rows;
  }
  for (const Copies& c : withCopies) {
    table.Add(
        "(diagnostic) Dispatch, " + std::to_string(c.keys) + (c.keys == 1 ? " key" : " keys") +
            ", vs the baseline that also copies payload and key first",
        FormatNanos(c.moduleNs), FormatNanos(c.copiesNs), c.moduleNs / c.copiesNs, Goal::None());
  }
  if (pclose(child) != 0 || rows == 0) table.Note("Dispatch: zor-bench-dispatch failed.");
}

// ---------------------------------------------------------------------------------------------
// Subscription round trip.

// Standard output goes to /dev/null while it lives: every successful Subscribe prints its trace
// line, and a terminal would make the module pay for its scrolling.
class StdoutSilenced {
 public:
  StdoutSilenced() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~StdoutSilenced() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  StdoutSilenced(const StdoutSilenced&) = delete;
  StdoutSilenced& operator=(const StdoutSilenced&) = delete;

 private:
  int saved_ = -1;
};

template <class Call>
void Time(std::vector<double>& into, std::size_t times, std::size_t& failures, Call call) {
  for (std::size_t i = 0; i < times; ++i) {
    const auto start = Clock::now();
    const bool ok = call();
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    into.push_back(elapsed.count());
    if (!ok) ++failures;
  }
}

// The document the module sends for Subscribe(token, empty list), byte for byte.
std::string SubscriptionDocument(const std::string& token, const std::string& user) {
  nlohmann::ordered_json data;
  data["TokenID"] = token;
  data["action"] = "subscribe";
  data["UserList"] = {user};
  nlohmann::ordered_json item;
  item["type"] = "SUBSCRIPTION";
  item["platformID"] = "OnPremise";
  item["data"] = data;
  nlohmann::ordered_json root;
  root["items"] = nlohmann::ordered_json::array({item});
  return root.dump();
}

void SubscribeSection(Table& table, const Options& options, const std::string& baseUrl,
                      const std::string& caFile, const char* scheme) {
  const bool tls = std::strcmp(scheme, "https") == 0;
  const std::size_t rounds = options.quick ? 5 : 40;
  const std::size_t perRound = options.quick ? 10 : 50;
  // A new handle over HTTPS pays a full handshake and parses the CA file every time.
  const std::size_t freshPerRound = tls ? perRound / 5 : perRound;
  const std::string url = baseUrl + "/api/notify";
  const std::string token = "bench-token";
  const std::string body = SubscriptionDocument(token, "bench");

  ZORIOmniNotification* notifier = FreshNotifier(baseUrl);
  if (notifier == nullptr) {
    table.Note(std::string("Subscribe over ") + scheme + ": no notifier.");
    return;
  }
  CurlPoster reused(caFile);
  std::vector<double> moduleNs;
  std::vector<double> reusedNs;
  std::vector<double> freshNs;
  std::vector<double> httpClientNs;
  std::size_t moduleFailures = 0;
  std::size_t curlFailures = 0;
  auto subscribe = [&] {
    return notifier->Subscribe(token.c_str(), ZORListValZORString()) == S_OK;
  };
  auto postReused = [&] { return reused.Post(url, body); };
  auto postFresh = [&] {
    CurlPoster fresh(caFile);
    return fresh.Post(url, body);
  };
  // What the module's request does with the platform's HTTP client, without the rest of the
  // module: it tells the client's share of the difference from the module's.
  auto postHttpClient = [&] {
    ZORHttpClient client(nullptr, 1, 1);
    int status = 0;
    int length = 0;
    char* response = nullptr;
    const bool ok = client.AddRequestHeaders("Content-Type: application/json;charset=UTF-8\r\n",
                                             ZOR_HTTP_ADDREQ_FLAG_ADD) >= 0 &&
                    client.AddRequestHeaders("x-omninotification-bypass: true\r\n",
                                             ZOR_HTTP_ADDREQ_FLAG_ADD) >= 0 &&
                    client.Post(url.c_str(), 1, body.c_str(), body.size(), ZORHttpFormat_Json,
                                &status, &response, &length) >= 0 &&
                    response != nullptr;
    delete[] response;
    return ok;
  };
  {
    StdoutSilenced silence;
    // Warm-up: the first requests set up libcurl, the pool and the connections.
    std::vector<double> ignored;
    std::size_t ignoredFailures = 0;
    Time(ignored, 20, ignoredFailures, subscribe);
    Time(ignored, 20, ignoredFailures, postReused);
    Time(ignored, 5, ignoredFailures, postFresh);
    Time(ignored, 20, ignoredFailures, postHttpClient);
    for (std::size_t r = 0; r < rounds; ++r) {
      Time(moduleNs, perRound, moduleFailures, subscribe);
      Time(reusedNs, perRound, curlFailures, postReused);
      Time(freshNs, freshPerRound, curlFailures, postFresh);
      Time(httpClientNs, perRound, curlFailures, postHttpClient);
    }
  }
  notifier->Release();
  ResetNotifier();

  const Summary m = Summarise(moduleNs);
  const Summary reusedSummary = Summarise(reusedNs);
  const Summary freshSummary = Summarise(freshNs);
  const Summary httpClientSummary = Summarise(httpClientNs);
  const std::string s = scheme;
  table.Add("Subscribe over " + s + ", p50, vs reused libcurl handle (n=" +
                std::to_string(m.count) + " / " + std::to_string(reusedSummary.count) + ")",
            FormatNanos(m.p50), FormatNanos(reusedSummary.p50), m.p50 / reusedSummary.p50,
            tls ? Goal::RatioAtMost(1.5) : Goal::None());
  table.Add("Subscribe over " + s + ", p50, vs new libcurl handle per request (n=" +
                std::to_string(m.count) + " / " + std::to_string(freshSummary.count) + ")",
            FormatNanos(m.p50), FormatNanos(freshSummary.p50), m.p50 / freshSummary.p50,
            Goal::None());
  table.Add("Subscribe over " + s + ", p99, vs reused libcurl handle", FormatNanos(m.p99),
            FormatNanos(reusedSummary.p99), m.p99 / reusedSummary.p99, Goal::None());
  table.Add("(diagnostic) ZORHttpClient alone, new client per request, over " + s +
                ", p50, vs reused libcurl handle",
            FormatNanos(httpClientSummary.p50), FormatNanos(reusedSummary.p50),
            httpClientSummary.p50 / reusedSummary.p50, Goal::None());
  if (moduleFailures > 0 || curlFailures > 0) {
    table.Note("Subscribe over " + s + ": " + std::to_string(moduleFailures) + " module and " +
               std::to_string(curlFailures) + " libcurl requests failed.");
  }
}

// ---------------------------------------------------------------------------------------------
// First RegisterCallback: resolve, connect, hello, "ready".

void NoopCallback(const char*, const char*) {}

void ConnectSection(Table& table, const Options& options, devserver::DevServer& server,
                    const std::string& caFile, bool tls) {
  const int iterations = options.quick ? 10 : (tls ? 100 : 200);
  RawTarget target;
  target.port = server.Port();
  target.tls = tls;
  target.caFile = caFile;
  std::vector<double> moduleNs;
  std::vector<double> rawNs;
  int failures = 0;
  // Each failure may take a connect timeout: give up early rather than run for minutes.
  for (int i = 0; i < iterations && failures < 5; ++i) {
    ZORIOmniNotification* notifier = FreshNotifier(server.BaseUrl());
    if (notifier == nullptr) {
      ++failures;
      continue;
    }
    auto start = Clock::now();
    const int result = notifier->RegisterCallback("bench.connect", &NoopCallback);
    std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    if (result == 0) {
      moduleNs.push_back(elapsed.count());
    } else {
      ++failures;
    }
    notifier->UnregisterCallback("bench.connect");
    notifier->Release();
    ResetNotifier();
    server.WaitForClients(0, 10s);

    std::string error;
    start = Clock::now();
    std::unique_ptr<RawClient> raw = ConnectRawClient(target, &error);
    elapsed = Clock::now() - start;
    if (raw) {
      rawNs.push_back(elapsed.count());
      raw->Close();
    } else {
      ++failures;
    }
    server.WaitForClients(0, 10s);
  }
  const Summary m = Summarise(moduleNs);
  const Summary r = Summarise(rawNs);
  const std::string ws = tls ? "wss" : "ws";
  if (m.count == 0 || r.count == 0) {
    table.Note("First RegisterCallback over " + ws + ": no samples.");
    return;
  }
  table.Add("First RegisterCallback over " + ws +
                ", p50, vs raw connect + handshake + hello/ready (n=" + std::to_string(m.count) +
                ")",
            FormatNanos(m.p50), FormatNanos(r.p50), m.p50 / r.p50, Goal::None());
  if (failures > 0) {
    table.Note("First RegisterCallback over " + ws + ": " + std::to_string(failures) +
               " attempts failed.");
  }
}

// ---------------------------------------------------------------------------------------------
// Memory, in a separate client process so that the server's memory is not counted.

struct MemoryFigures {
  // By "start", "loaded", "connected", "warm", "done": resident, and of that the anonymous memory.
  std::map<std::string, std::pair<double, double>> kb;
  bool ok = false;
};

MemoryFigures RunMemoryClient(const std::string& mode, BulkServer& bulk, std::size_t count) {
  MemoryFigures figures;
  const std::string where = mode == "module" ? bulk.BaseUrl() : std::to_string(bulk.Port());
  const std::string command =
      std::string(ZOR_BENCH_MEMORY_PATH) + " " + mode + " " + where + " " + std::to_string(count);
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return figures;
  char line[256];
  bool blasted = false;
  while (std::fgets(line, sizeof line, child) != nullptr) {
    char label[32];
    double kb = 0;
    double anonKb = 0;
    if (std::sscanf(line, "rss %31s %lf %lf", label, &kb, &anonKb) == 3) {
      figures.kb[label] = {kb, anonKb};
    } else if (std::strncmp(line, "connected", 9) == 0) {
      blasted = bulk.Blast(count, "bench.memory", kThroughputPayload, 10s);
    } else if (std::strncmp(line, "error", 5) == 0) {
      std::fprintf(stderr, "memory client (%s): %s", mode.c_str(), line);
    }
  }
  figures.ok = pclose(child) == 0 && blasted && figures.kb.count("done") == 1;
  return figures;
}

void MemorySection(Table& table, const Options& options, BulkServer& bulk) {
  const std::size_t count = options.quick ? 100000 : 1000000;
  const MemoryFigures m = RunMemoryClient("module", bulk, count);
  const MemoryFigures r = RunMemoryClient("raw", bulk, count);
  if (!m.ok || !r.ok) {
    table.Note("Memory: a client process failed.");
    return;
  }
  auto at = [](const MemoryFigures& f, const char* label) { return f.kb.at(label).first; };
  auto anon = [](const MemoryFigures& f, const char* label) { return f.kb.at(label).second; };
  auto both = [&](const MemoryFigures& f, const char* label) {
    return FormatKb(at(f, label)) + " (anon " + FormatKb(anon(f, label)) + ")";
  };
  auto row = [&](const std::string& name, const char* label) {
    table.Add(name, both(m, label), both(r, label), at(m, label) / at(r, label), Goal::None());
  };
  row("RSS of the client process at start", "start");
  // The hand-written client is compiled into its program: it has nothing to load.
  row("RSS after load (the module: dlopen)", "loaded");
  row("RSS after load and connect", "connected");
  const std::string millions =
      count >= 1000000 ? std::to_string(count / 1000000) + "M" : std::to_string(count / 1000) + "k";
  row("RSS after " + millions + " notifications", "done");
  const double moduleGrowth = at(m, "done") - at(m, "warm");
  const double rawGrowth = at(r, "done") - at(r, "warm");
  table.Add(
      "RSS growth from notification " + std::to_string(count / 10 / 1000) + "k to " + millions,
      FormatKb(moduleGrowth), FormatKb(rawGrowth), -1, Goal::ValueAtMost(1024, "module < 1 MiB"),
      moduleGrowth);
}

// ---------------------------------------------------------------------------------------------

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

void PrintMachine(std::FILE* out) {
  utsname u{};
  uname(&u);
  double load = 0;
  {
    std::ifstream loadavg("/proc/loadavg");
    loadavg >> load;
  }
  std::fprintf(out, "Machine: %s, %u hardware threads, %s %s; load average %.1f at start\n",
               CpuModel().c_str(), std::thread::hardware_concurrency(), u.sysname, u.release, load);
  std::fprintf(out, "Build: %s, g++ %s\n\n",
#ifdef NDEBUG
               "optimised (NDEBUG)",
#else
               "NOT optimised: figures are not representative",
#endif
               __VERSION__);
}

int Run(const Options& options) {
  unsetenv("Cloud");
  setenv("ZOR_USER_ID", kModuleUser, 1);

  zor_test::TestPki pki;
  // The module's HTTP client and its notification library both trust this bundle.
  setenv("SSL_CERT_FILE", pki.CaCertificate().c_str(), 1);

  devserver::DevServer server;
  devserver::DevServer tlsServer;
  std::string error;
  if (!server.Start(devserver::ServerOptions{}, &error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    return 1;
  }
  devserver::ServerOptions tlsOptions;
  tlsOptions.certFile = pki.Server().certificateChain;
  tlsOptions.keyFile = pki.Server().privateKey;
  if (!tlsServer.Start(tlsOptions, &error)) {
    std::fprintf(stderr, "TLS server: %s\n", error.c_str());
    return 1;
  }
  BulkServer bulk;

  Table table;
  if (options.Runs("latency")) {
    std::fprintf(stderr, "latency...\n");
    LatencySection(table, options, server);
  }
  if (options.Runs("throughput")) {
    std::fprintf(stderr, "throughput...\n");
    ThroughputSection(table, options, bulk);
  }
  if (options.Runs("dispatch")) {
    std::fprintf(stderr, "dispatch...\n");
    DispatchSection(table, options);
  }
  if (options.Runs("subscribe")) {
    std::fprintf(stderr, "subscribe...\n");
    SubscribeSection(table, options, server.BaseUrl(), pki.CaCertificate(), "http");
    SubscribeSection(table, options, tlsServer.BaseUrl(), pki.CaCertificate(), "https");
  }
  if (options.Runs("connect")) {
    std::fprintf(stderr, "connect...\n");
    ConnectSection(table, options, server, pki.CaCertificate(), false);
    ConnectSection(table, options, tlsServer, pki.CaCertificate(), true);
  }
  if (options.Runs("memory")) {
    std::fprintf(stderr, "memory...\n");
    MemorySection(table, options, bulk);
  }

  PrintMachine(stdout);
  table.Print(stdout);
  std::printf("\nGoals met: %d of %d%s\n", table.GoalsMet(), table.Goals(),
              options.quick ? " (quick run: rough figures)" : "");
  return 0;
}

}  // namespace
}  // namespace zor::bench

int main(int argc, char** argv) {
  CLI::App app{"Benchmarks of the notification module against hand-written baselines"};
  zor::bench::Options options;
  app.add_flag("--quick", options.quick, "far fewer samples, to check that everything runs");
  app.add_option("--only", options.only, "run only these sections (for profiling one)")
      ->check(
          CLI::IsMember({"latency", "throughput", "dispatch", "subscribe", "connect", "memory"}));
  CLI11_PARSE(app, argc, argv);
  try {
    return zor::bench::Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zor-bench: %s\n", e.what());
    return 1;
  }
}
