// zor-bench: the module measured against what a component could use instead, in one run, as
// ratios. Not a test: nothing here passes or fails on a time; the table says which goals the
// figures of this run meet.
//
// The module is used as components use it: the notifier comes from the access point, its
// endpoint from the environment (on-premise mode, "LumoraUrl" = the server's base URL), and its
// connection goes over loopback to a real server in this process. Every baseline runs in the
// same process against the same server, interleaved with the module's runs so that the
// machine's drift hits both alike. Each section of the table is a source file of its own
// (BenchSections.h).
#include <stdlib.h>
#include <sys/utsname.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "BenchSections.h"
#include "test_pki.h"

namespace zor::bench {
namespace {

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
  if (options.Runs("idle")) {
    std::fprintf(stderr, "idle...\n");
    IdleSection(table, options, server);
  }
  if (options.Runs("memory")) {
    std::fprintf(stderr, "memory...\n");
    MemorySection(table, options, bulk);
  }
  if (options.Runs("server")) {
    std::fprintf(stderr, "server...\n");
    ServerSection(table, options);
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
      ->check(CLI::IsMember({"latency", "throughput", "dispatch", "subscribe", "connect", "idle",
                             "memory", "server"}));
  CLI11_PARSE(app, argc, argv);
  try {
    return zor::bench::Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zor-bench: %s\n", e.what());
    return 1;
  }
}
