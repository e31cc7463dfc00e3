// First RegisterCallback: resolve, connect, hello, "ready".
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSections.h"
#include "LibPeers.h"
#include "ZORIOmniNotification.h"
#include "notifapi/QEMOmniNotifApi.h"

namespace zor::bench {
namespace {

using namespace std::chrono_literals;

// Registering it is what makes the module connect; nothing it might receive enters the figures.
void NoopCallback(const char*, const char*) {}

// What starting one more thread costs the thread that starts it: the std::thread constructor
// (the new thread's own start runs beside it).
double ThreadStartNs() {
  const auto start = Clock::now();
  std::thread t([] {});
  // Read before the join, so waiting for the new thread to finish is not counted. The join itself
  // has to happen, because destroying a joinable std::thread terminates the process.
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  t.join();
  return elapsed.count();
}

// The notification library on its own, as the module calls it: Create, Connect to "ready",
// then Destroy. The time of Connect, or a negative one when it failed.
double LibraryConnect(devserver::DevServer& server) {
  QEMOmniNotifApiHandle handle = nullptr;
  if (QEMOmniNotifApiCreate(&handle) != 0) return -1;
  const auto start = Clock::now();
  const int result = QEMOmniNotifApiConnect(handle, server.BaseUrl().c_str(), "", "bench-library",
                                            "OnPremise", nullptr, "en");
  // Taken before Destroy, so teardown stays out of the figure. Destroy runs whether Connect
  // succeeded or not, which releases the handle on both paths.
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  QEMOmniNotifApiDestroy(&handle);
  // Lets the server see this client leave before the next sample starts. The wait is bounded at
  // ten seconds and its result is not checked.
  server.WaitForClients(0, std::chrono::seconds(10));
  return result == 0 ? elapsed.count() : -1;
}

// Connects a client on `connect` and closes it again: the time to "ready", or a negative one
// when it failed.
template <class Connect>
double TimeConnect(devserver::DevServer& server, Connect connect) {
  std::string error;
  const auto start = Clock::now();
  std::unique_ptr<RawClient> client = connect(&error);
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  // A null client marks a failed connect. The elapsed time is dropped in that case and the text in
  // `error` goes no further.
  if (!client) return -1;
  client->Close();
  client.reset();
  server.WaitForClients(0, std::chrono::seconds(10));
  return elapsed.count();
}

}  // namespace

// Each pass measures the clients one after another on the same server, so slow drift of the
// machine reaches them all. Every client has its own sample vector: a failure adds no sample, and
// the summaries need not have equal counts.
void ConnectSection(Table& table, const Options& options, devserver::DevServer& server,
                    const std::string& caFile, bool tls) {
  const int iterations = options.quick ? 10 : (tls ? 100 : 200);
  RawTarget target;
  target.port = server.Port();
  target.tls = tls;
  target.caFile = caFile;
  std::vector<double> moduleNs;
  std::vector<double> rawNs;
  std::vector<double> wsppNs;
  std::vector<double> lwsNs;
  std::vector<double> threadNs;
  std::vector<double> libraryNs;
  // Shared by all clients and tested only between passes. A full ws pass can add five (module,
  // raw, library, two peers), so a run with four failures may end with nine.
  int failures = 0;
  // Each failure may take a connect timeout: give up early rather than run for minutes.
  for (int i = 0; i < iterations && failures < 5; ++i) {
    ZORIOmniNotification* notifier = FreshNotifier(server.BaseUrl());
    if (notifier == nullptr) {
      ++failures;
      continue;
    }
    // The clock starts after the notifier exists, so the figure covers RegisterCallback alone and
    // not the making of the notifier.
    auto start = Clock::now();
    const int result = notifier->RegisterCallback("bench.connect", &NoopCallback);
    std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    if (result == 0) {
      moduleNs.push_back(elapsed.count());
    } else {
      ++failures;
    }
    // The same teardown follows success and failure. The notifier is released before
    // ResetNotifier, and the server must be seen without clients before the raw client is timed,
    // or the two connections could overlap.
    notifier->UnregisterCallback("bench.connect");
    notifier->Release();
    ResetNotifier();
    server.WaitForClients(0, 10s);

    const double raw =
        TimeConnect(server, [&](std::string* error) { return ConnectRawClient(target, error); });
    if (raw >= 0) {
      rawNs.push_back(raw);
    } else {
      ++failures;
    }
    threadNs.push_back(ThreadStartNs());
    // Over wss the library and peer vectors stay empty; the rows built from them below are limited
    // to ws for the same reason.
    if (tls) continue;
    const double library = LibraryConnect(server);
    if (library >= 0) {
      libraryNs.push_back(library);
    } else {
      ++failures;
    }
    for (const PeerLibrary peer : {PeerLibrary::kWebsocketpp, PeerLibrary::kLibwebsockets}) {
      const double ns = TimeConnect(
          server, [&](std::string* error) { return ConnectPeerClient(peer, target, error); });
      if (ns >= 0) {
        (peer == PeerLibrary::kWebsocketpp ? wsppNs : lwsNs).push_back(ns);
      } else {
        ++failures;
      }
    }
  }
  const Summary m = Summarise(moduleNs);
  const Summary r = Summarise(rawNs);
  const std::string ws = tls ? "wss" : "ws";
  // The module and raw medians feed every ratio below, so without both there is no row to add.
  // This return also skips the failure note at the end.
  if (m.count == 0 || r.count == 0) {
    table.Note("First RegisterCallback over " + ws + ": no samples.");
    return;
  }
  table.Add("First RegisterCallback over " + ws +
                ", p50, vs raw connect + handshake + hello/ready (n=" + std::to_string(m.count) +
                ")",
            FormatNanos(m.p50), FormatNanos(r.p50), m.p50 / r.p50,
            tls ? Goal::None() : Goal::RatioAtMost(1.30));
  // Adds the cost of one thread start to the raw median, as a sum of two medians. With a module at
  // 130 us, raw at 100 us and a thread start at 10 us, the row above gives 1.30 and this one 130 /
  // 110 = 1.18.
  const Summary t = Summarise(threadNs);
  table.Add("First RegisterCallback over " + ws + ", p50, vs raw + one thread start (" +
                FormatNanos(t.p50) + ")",
            FormatNanos(m.p50), FormatNanos(r.p50 + t.p50), m.p50 / (r.p50 + t.p50),
            tls ? Goal::None() : Goal::RatioAtMost(1.20));
  if (!tls) {
    const Summary lib = Summarise(libraryNs);
    if (lib.count > 0) {
      table.Add("(diagnostic) the library's Connect alone over ws, p50, vs raw",
                FormatNanos(lib.p50), FormatNanos(r.p50), lib.p50 / r.p50, Goal::None());
    }
    const Summary w = Summarise(wsppNs);
    const Summary l = Summarise(lwsNs);
    // Both peers need samples, since the best is the smaller of two medians. A tie is credited to
    // websocketpp.
    if (w.count > 0 && l.count > 0) {
      const bool wsppBetter = w.p50 <= l.p50;
      const double best = std::min(w.p50, l.p50);
      table.Add(
          std::string("First RegisterCallback over ws vs the best peer's connect to ready (") +
              (wsppBetter ? "websocketpp" : "libwebsockets") + ")",
          FormatNanos(m.p50), FormatNanos(best), m.p50 / best, Goal::None());
      // The text shows both peers, but the ratio is that of the faster one to the raw client.
      table.Add("(peer) connect to ready, websocketpp / libwebsockets, vs raw",
                FormatNanos(w.p50) + " / " + FormatNanos(l.p50), FormatNanos(r.p50), best / r.p50,
                Goal::None());
    }
  }
  // Counts failed attempts of every client in the loop, not just the module's.
  if (failures > 0) {
    table.Note("First RegisterCallback over " + ws + ": " + std::to_string(failures) +
               " attempts failed.");
  }
}

}  // namespace zor::bench
