// What an idle connection costs: voluntary context switches (each one a wake-up that follows a
// sleep) per minute of the threads that a connection keeps, with no notification flowing. The
// module host, the raw Beast client pinging at the library's interval, the two peers (their
// libraries' own timers, no pings), and `omninotify listen` as a process of its own, all
// connected to the same server over the same window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSections.h"
#include "LibPeers.h"
#include "ZORIOmniNotification.h"

extern char** environ;

namespace zor::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIdleKey = "bench.idle";
constexpr const char* kStopKey = "bench.idle.stop";

void IgnoreNotification(const char*, const char*) {}

// A client reading on a thread of its own until the stop key comes.
struct IdleReader {
  std::unique_ptr<RawClient> client;
  std::thread thread;
  std::atomic<pid_t> tid{0};
  std::string user;
};

bool StartIdleReader(IdleReader& reader, std::unique_ptr<RawClient> client,
                     const std::string& user) {
  if (!client) return false;
  reader.client = std::move(client);
  reader.user = user;
  reader.thread = std::thread([&reader] {
    reader.tid.store(CurrentThreadId());
    reader.client->ReadAsync(
        [](const std::string& key, const std::string&) { return key != kStopKey; });
  });
  return true;
}

void StopIdleReader(IdleReader& reader, devserver::DevServer& server) {
  if (reader.thread.joinable()) {
    devserver::PublishRequest stop;
    stop.key = kStopKey;
    stop.payload = "stop";
    stop.users.emplace(1, reader.user);
    server.Publish(stop);
    reader.thread.join();
  }
  if (reader.client) reader.client->Close();
  reader.client.reset();
}

// `omninotify listen` on a key, as its own process with this one's environment but its own
// user, its output thrown away. 0 when it could not be started.
pid_t StartListen(const std::string& user) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZOR_USER_ID=", 12) != 0) env.emplace_back(*e);
  }
  env.push_back("ZOR_USER_ID=" + user);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = ZOR_OMNINOTIFY_PATH;
  std::string command = "listen";
  std::string key = kIdleKey;
  char* argv[] = {program.data(), command.data(), key.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : 0;
}

void StopListen(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
}

double PerMinute(long before, long after, std::chrono::duration<double> window) {
  if (before < 0 || after < 0 || after < before) return -1;
  return static_cast<double>(after - before) * 60.0 / window.count();
}

std::string FormatPerMinute(double perMinute) {
  if (perMinute < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f/min", perMinute);
  return text;
}

double Ratio(double a, double b) {
  return a >= 0 && b > 0 ? a / b : -1;
}

}  // namespace

void IdleSection(Table& table, const Options& options, devserver::DevServer& server) {
  const std::chrono::milliseconds ping = options.quick ? 2s : 5s;
  const std::chrono::seconds window = options.quick ? 8s : 30s;
  const std::string pingMs = std::to_string(ping.count());
  // The library reads its ping interval when it connects: the module and listen both.
  setenv("QEM_NOTIF_PING_INTERVAL_MS", pingMs.c_str(), 1);

  RawTarget target;
  target.port = server.Port();
  IdleReader raw;
  IdleReader wspp;
  IdleReader lws;
  std::string error;
  target.user = "bench-idle-raw";
  std::unique_ptr<RawClient> rawClient = ConnectRawClient(target, &error);
  if (rawClient) rawClient->PingEvery(ping);
  bool ok = StartIdleReader(raw, std::move(rawClient), target.user);
  target.user = "bench-idle-websocketpp";
  ok = ok && StartIdleReader(wspp, ConnectPeerClient(PeerLibrary::kWebsocketpp, target, &error),
                             target.user);
  target.user = "bench-idle-libwebsockets";
  ok = ok && StartIdleReader(lws, ConnectPeerClient(PeerLibrary::kLibwebsockets, target, &error),
                             target.user);
  const std::vector<pid_t> threadsBefore = ThreadIds();
  ZORIOmniNotification* notifier = ok ? FreshNotifier(server.BaseUrl()) : nullptr;
  ok = ok && notifier != nullptr && notifier->RegisterCallback(kIdleKey, &IgnoreNotification) == 0;
  std::vector<pid_t> moduleThreads;
  const pid_t listen = ok ? StartListen("bench-idle-listen") : 0;
  ok = ok && listen > 0 && server.WaitForClients(5, 10s) &&
       SpinUntil([&] { return raw.tid && wspp.tid && lws.tid; }, 10s);

  double module = -1;
  double rawRate = -1;
  double wsppRate = -1;
  double lwsRate = -1;
  double listenRate = -1;
  if (ok) {
    // Past the connects' own work, and the first pings.
    std::this_thread::sleep_for(ping + 500ms);
    // The library's threads, the second of which its first starts after the connect.
    moduleThreads = NewThreads(threadsBefore, ThreadIds());
    const long m0 = VoluntarySwitches(moduleThreads);
    const long r0 = VoluntarySwitches(raw.tid.load());
    const long w0 = VoluntarySwitches(wspp.tid.load());
    const long l0 = VoluntarySwitches(lws.tid.load());
    const long p0 = ProcessVoluntarySwitches(listen);
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const long m1 = VoluntarySwitches(moduleThreads);
    const long r1 = VoluntarySwitches(raw.tid.load());
    const long w1 = VoluntarySwitches(wspp.tid.load());
    const long l1 = VoluntarySwitches(lws.tid.load());
    const long p1 = ProcessVoluntarySwitches(listen);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    module = PerMinute(m0, m1, elapsed);
    rawRate = PerMinute(r0, r1, elapsed);
    wsppRate = PerMinute(w0, w1, elapsed);
    lwsRate = PerMinute(l0, l1, elapsed);
    listenRate = PerMinute(p0, p1, elapsed);
  }
  StopListen(listen);
  if (notifier != nullptr) {
    notifier->UnregisterCallback(kIdleKey);
    notifier->Release();
    ResetNotifier();
  }
  StopIdleReader(raw, server);
  StopIdleReader(wspp, server);
  StopIdleReader(lws, server);
  unsetenv("QEM_NOTIF_PING_INTERVAL_MS");
  if (!ok) {
    table.Note("Idle: a client could not connect (" + error + ").");
    return;
  }
  const std::string what = " (ping every " + pingMs + " ms, " + std::to_string(window.count()) +
                           " s, module: " + std::to_string(moduleThreads.size()) + " threads)";
  table.Add("Idle wake-ups of a connected module host vs the raw client with the same pings" + what,
            FormatPerMinute(module), FormatPerMinute(rawRate), Ratio(module, rawRate),
            Goal::RatioAtMost(1.25));
  table.Add("Idle wake-ups of `omninotify listen` (the whole process) vs the module host",
            FormatPerMinute(listenRate), FormatPerMinute(module), Ratio(listenRate, module),
            Goal::RatioAtMost(1.20));
  table.Add("(peer) idle wake-ups of websocketpp / libwebsockets (no pings), vs raw",
            FormatPerMinute(wsppRate) + " / " + FormatPerMinute(lwsRate), FormatPerMinute(rawRate),
            -1, Goal::None());
}

}  // namespace zor::bench
