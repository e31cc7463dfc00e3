// The memory measurement's client process, started by zor-bench: it reports its resident set
// size on standard output as it goes, so that the server's memory is not counted.
//
//   zor-bench-memory module <server base URL> <count>   the module, loaded with dlopen
//   zor-bench-memory raw <server port> <count>          the hand-written Beast client
//
// Lines: "rss start <kB> <anon kB>", "rss loaded ...", "rss connected ...", then "connected"
// (zor-bench then has the server send <count> notifications), "rss warm ..." after a tenth of
// them, "rss done ..." after the last. "error <text>" on failure. The anonymous figure is the
// process's own memory, without the pages of the libraries' files.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "BeastPeers.h"
#include "ZORIOmniNotification.h"

namespace {

struct Rss {
  long totalKb = -1;
  long anonKb = -1;
};

Rss ReadRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  Rss rss;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss.totalKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("RssAnon:", 0) == 0) rss.anonKb = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return rss;
}

void Report(const char* label, const Rss& rss) {
  std::printf("rss %s %ld %ld\n", label, rss.totalKb, rss.anonKb);
  std::fflush(stdout);
}

std::atomic<std::size_t> Received{0};
std::atomic<bool> Done{false};
std::size_t WarmAt = 0;
Rss WarmRss;

void OnNotification(const char* payload, const char*) {
  const std::size_t n = Received.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == WarmAt) WarmRss = ReadRss();
  if (std::strcmp(payload, "end") == 0) Done.store(true, std::memory_order_release);
}

bool WaitDone() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!Done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int Fail(const std::string& why) {
  std::printf("error %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

typedef ZORIOmniNotification* (*GetInstanceFunction)();

int RunModule(const char* baseUrl) {
  unsetenv("Cloud");
  setenv("LumoraUrl", baseUrl, 1);
  setenv("ZOR_USER_ID", "bench-memory", 1);
  void* module = dlopen(ZOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return Fail(dlerror());
  auto getInstance = reinterpret_cast<GetInstanceFunction>(
      dlsym(module, "_ZN27ZOROmniNotificationServices23GetOmniNotifierInstanceEv"));
  if (getInstance == nullptr) return Fail("access point not exported");
  Report("loaded", ReadRss());
  ZORIOmniNotification* notifier = getInstance();
  if (notifier == nullptr) return Fail("no notifier");
  if (notifier->RegisterCallback("bench.memory", &OnNotification) != 0) {
    return Fail("RegisterCallback failed");
  }
  Report("connected", ReadRss());
  std::printf("connected\n");
  std::fflush(stdout);
  if (!WaitDone()) return Fail("notifications did not arrive");
  Report("warm", WarmRss);
  Report("done", ReadRss());
  notifier->UnregisterCallback("bench.memory");
  notifier->Release();
  return 0;
}

int RunRaw(const char* port) {
  Report("loaded", ReadRss());
  zor::bench::RawTarget target;
  target.port = static_cast<std::uint16_t>(std::atoi(port));
  std::string error;
  auto client = zor::bench::ConnectRawClient(target, &error);
  if (!client) return Fail(error);
  Report("connected", ReadRss());
  std::printf("connected\n");
  std::fflush(stdout);
  std::string key;
  std::string payload;
  while (!Done.load(std::memory_order_relaxed) && client->Next(key, payload)) {
    OnNotification(payload.c_str(), key.c_str());
  }
  if (!Done.load()) return Fail("connection ended early");
  Report("warm", WarmRss);
  Report("done", ReadRss());
  client->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s module|raw <base URL or port> <count>\n", argv[0]);
    return 2;
  }
  WarmAt = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)) / 10;
  Report("start", ReadRss());
  if (std::strcmp(argv[1], "module") == 0) return RunModule(argv[2]);
  if (std::strcmp(argv[1], "raw") == 0) return RunRaw(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
