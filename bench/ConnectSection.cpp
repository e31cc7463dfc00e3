// First RegisterCallback: resolve, connect, hello, "ready".
#include <memory>
#include <string>
#include <vector>

#include "BenchSections.h"
#include "ZORIOmniNotification.h"

namespace zor::bench {
namespace {

using namespace std::chrono_literals;

void NoopCallback(const char*, const char*) {}

}  // namespace

// Alternates one module connection with one raw connection to the same server, timing just the
// connecting call of each, and compares the medians.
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
      // Skips the raw attempt too, so this round adds a sample to neither side.
      ++failures;
      continue;
    }
    auto start = Clock::now();
    const int result = notifier->RegisterCallback("bench.connect", &NoopCallback);
    std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    if (result == 0) {
      // Failed calls are counted but not timed, since a timeout among the samples would distort
      // the percentiles.
      moduleNs.push_back(elapsed.count());
    } else {
      ++failures;
    }
    notifier->UnregisterCallback("bench.connect");
    notifier->Release();
    ResetNotifier();
    // Waits for the server to drop the module's client, so that the raw connection is not timed
    // while the old one is being torn down.
    server.WaitForClients(0, 10s);

    std::string error;
    start = Clock::now();
    std::unique_ptr<RawClient> raw = ConnectRawClient(target, &error);
    elapsed = Clock::now() - start;
    if (raw) {
      rawNs.push_back(elapsed.count());
      // Closed after elapsed was taken, so the close handshake is not part of the figure.
      raw->Close();
    } else {
      ++failures;
    }
    server.WaitForClients(0, 10s);
  }
  const Summary m = Summarise(moduleNs);
  const Summary r = Summarise(rawNs);
  const std::string ws = tls ? "wss" : "ws";
  // Either side without samples has a p50 of 0, and the ratio below would be meaningless or divide
  // by zero.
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

}  // namespace zor::bench
