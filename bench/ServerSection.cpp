// The development server with many clients, against a minimal Beast server (zor-bench-wsserver)
// and, when node is there, a node server on the `ws` package (node/ws-server.js), all doing the
// same work: a hello answered with a "ready" that names a session and its secret, a heartbeat
// whenever a client has been sent nothing for the interval. Each server runs as a process of its
// own, so that its context switches are its own; the clients are this process's, on a few
// threads, and never ping. Measured, interleaved server by server in each round (each round
// beginning with another server, after a connect that warms the clients up and counts for none):
//   - the time from the first TCP connect to the last "ready" of kClients clients, at most
//     kWindow of them connecting at once;
//   - the server process's context switches (voluntary and not, all its threads) over an idle
//     window of whole heartbeat intervals afterwards, scaled to a minute: how often the server
//     wakes with nothing to do but its heartbeats. The clients count the heartbeats that came in
//     the window: a server that sent fewer than half of those due did not do the work, and its
//     figure counts for nothing.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSections.h"

extern char** environ;

namespace zor::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr int kClients = 2000;
constexpr int kWindow = 128;        // connects under way at once
constexpr int kClientThreads = 4;   // so that the clients are not what the connects wait for
constexpr int kHeartbeatMs = 5000;  // shorter than the default, so that a window sees several

// A server process, its base URL read from the first line it prints.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&_Pid, args[0], &actions, nullptr, args.data(), environ) != 0) _Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    _Out = out[0];
    if (_Pid > 0) ReadUrl();
  }
  ~ServerProcess() {
    if (_Pid > 0) {
      kill(_Pid, SIGTERM);
      for (int i = 0; i < 500 && waitpid(_Pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      if (kill(_Pid, 0) == 0) {
        kill(_Pid, SIGKILL);
        waitpid(_Pid, nullptr, 0);
      }
    }
    if (_Out >= 0) close(_Out);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return _Pid; }
  std::uint16_t Port() const { return _Port; }

  // Context switches of every thread of the process so far.
  std::uint64_t ContextSwitches() const {
    std::uint64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(_Pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream status(dir + "/" + entry->d_name + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          total += std::stoull(line.substr(line.find(':') + 1));
        }
      }
    }
    closedir(tasks);
    return total;
  }

 private:
  void ReadUrl() {
    std::string line;
    const auto deadline = Clock::now() + 10s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{_Out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c[256];
      const ssize_t n = read(_Out, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    const auto colon = line.rfind(':');
    if (line.find('\n') != std::string::npos && colon != std::string::npos) {
      _Port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
    }
  }

  pid_t _Pid = -1;
  int _Out = -1;
  std::uint16_t _Port = 0;
};

// Clients that connect, say hello, wait for "ready" and then read (and drop) whatever comes.
class Swarm {
 public:
  explicit Swarm(std::uint16_t port) : _Port(port) {}
  ~Swarm() {
    for (auto& lane : _Lanes) lane->ioc.stop();
    for (auto& lane : _Lanes) lane->thread.join();
  }

  // Frames the clients have been sent after their "ready".
  std::uint64_t FramesAfterReady() const { return _After.load(); }

  // Connects `count` clients; the time from the first connect to the last "ready", or nothing
  // when any failed or the time ran out.
  std::optional<double> Connect(int count, std::chrono::seconds timeout) {
    const auto start = Clock::now();
    for (int t = 0; t < kClientThreads; ++t) {
      auto lane = std::make_unique<Lane>();
      lane->swarm = this;
      lane->left = count / kClientThreads + (t < count % kClientThreads ? 1 : 0);
      lane->guard.emplace(net::make_work_guard(lane->ioc));
      Lane* l = lane.get();
      lane->thread = std::thread([l] {
        for (int i = 0; i < kWindow / kClientThreads; ++i) l->StartNext();
        l->ioc.run();
      });
      _Lanes.push_back(std::move(lane));
    }
    const bool done =
        SleepUntil([&] { return _Ready + _Failed >= count; }, std::chrono::nanoseconds(timeout));
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    if (!done || _Failed > 0) return std::nullopt;
    return elapsed.count();
  }

 private:
  struct Lane;

  class Client : public std::enable_shared_from_this<Client> {
   public:
    Client(Lane& lane) : _Lane(lane), _Ws(lane.ioc) {}

    void Start(std::uint16_t port) {
      const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
      beast::get_lowest_layer(_Ws).socket().async_connect(
          endpoint, [self = shared_from_this(), port](error_code ec) {
            if (ec) return self->Fail();
            beast::get_lowest_layer(self->_Ws).socket().set_option(tcp::no_delay(true), ec);
            self->_Ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/socket",
                                      [self](error_code ec) {
                                        if (ec) return self->Fail();
                                        self->SayHello();
                                      });
          });
    }

   private:
    void SayHello() {
      static const std::string hello = R"({"type":"hello","user":"swarm"})";
      _Ws.async_write(net::buffer(hello), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->Fail();
        self->AwaitReady();
      });
    }

    void AwaitReady() {
      _Ws.async_read(_Buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->Fail();
        const std::string text = beast::buffers_to_string(self->_Buffer.data());
        self->_Buffer.consume(self->_Buffer.size());
        if (text.find(R"("type":"ready")") == std::string::npos) return self->AwaitReady();
        ++self->_Lane.swarm->_Ready;
        self->_Lane.StartNext();
        self->ReadOn();
      });
    }

    void ReadOn() {
      _Ws.async_read(_Buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return;
        self->_Buffer.consume(self->_Buffer.size());
        ++self->_Lane.swarm->_After;
        self->ReadOn();
      });
    }

    void Fail() {
      if (_Failed) return;
      _Failed = true;
      ++_Lane.swarm->_Failed;
      _Lane.StartNext();
    }

    Lane& _Lane;
    websocket::stream<beast::tcp_stream> _Ws;
    beast::flat_buffer _Buffer;
    bool _Failed = false;
  };

  struct Lane {
    Swarm* swarm = nullptr;
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    std::thread thread;
    int left = 0;
    std::vector<std::shared_ptr<Client>> clients;

    void StartNext() {
      if (left == 0) return;
      --left;
      clients.push_back(std::make_shared<Client>(*this));
      clients.back()->Start(swarm->_Port);
    }
  };

  const std::uint16_t _Port;
  std::vector<std::unique_ptr<Lane>> _Lanes;
  std::atomic<int> _Ready{0};
  std::atomic<int> _Failed{0};
  std::atomic<std::uint64_t> _After{0};
};

struct Peer {
  Peer(std::string n, std::vector<std::string> a) : name(std::move(n)), argv(std::move(a)) {}
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> connectNs;
  std::vector<double> wakeupsPerMinute;
  int failures = 0;
  int idleUnmeasured = 0;  // windows in which the clients got fewer heartbeats than the work
};

bool NodeUsable() {
  const std::string ws = std::string(ZOR_BENCH_NODE_DIR) + "/node_modules/ws/package.json";
  return std::system("node --version >/dev/null 2>&1") == 0 && access(ws.c_str(), R_OK) == 0;
}

// `intervals` heartbeat intervals long; none for a connect only, its figures dropped.
void Measure(Peer& peer, int intervals) {
  ServerProcess server(peer.argv);
  if (server.Port() == 0) {
    ++peer.failures;
    return;
  }
  // The previous server's connections are still being torn down for a while after it exited;
  // connects made meanwhile would pay for it.
  std::this_thread::sleep_for(1s);
  Swarm swarm(server.Port());
  const auto connect = swarm.Connect(kClients, 60s);
  if (!connect) {
    ++peer.failures;
    return;
  }
  if (intervals == 0) return;
  peer.connectNs.push_back(*connect);
  // Whatever the connects left to do is done before the window opens.
  std::this_thread::sleep_for(500ms);
  const std::uint64_t before = server.ContextSwitches();
  const std::uint64_t framesBefore = swarm.FramesAfterReady();
  const auto start = Clock::now();
  std::this_thread::sleep_for(intervals * std::chrono::milliseconds(kHeartbeatMs));
  const std::uint64_t after = server.ContextSwitches();
  const std::uint64_t frames = swarm.FramesAfterReady() - framesBefore;
  const std::chrono::duration<double> window = Clock::now() - start;
  // Each client is due about one heartbeat in each whole interval, whatever the window's phase
  // (a server that sweeps once a second sends some a second late).
  if (2 * frames < static_cast<std::uint64_t>(kClients) * static_cast<std::uint64_t>(intervals)) {
    ++peer.idleUnmeasured;
    return;
  }
  peer.wakeupsPerMinute.push_back(static_cast<double>(after - before) * 60.0 / window.count());
}

std::string Count(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

void ServerSection(Table& table, const Options& options) {
  const int rounds = options.quick ? 1 : 3;
  // Whole heartbeat intervals: a window shorter than one may see no heartbeat at all from a server
  // whose clients' heartbeats fall due together, and reads as no work.
  const int intervals = options.quick ? 1 : 2;
  const std::string heartbeat = std::to_string(kHeartbeatMs);
  std::vector<Peer> peers;
  // ZOR_BENCH_DEVSERVER: another build of the server to weigh, one from before a change say.
  const char* devserver = std::getenv("ZOR_BENCH_DEVSERVER");
  peers.push_back(
      Peer("development server",
           {devserver != nullptr && *devserver != '\0' ? devserver : ZOR_BENCH_DEVSERVER_PATH,
            "--heartbeat-ms", heartbeat}));
  peers.push_back(Peer("minimal Beast server", {ZOR_BENCH_WSSERVER_PATH, heartbeat}));
  const bool node = NodeUsable();
  if (node) {
    peers.push_back(Peer("node ws server",
                         {"node", std::string(ZOR_BENCH_NODE_DIR) + "/ws-server.js", heartbeat}));
  }
  // The first connects of the process cost its clients more (their threads' heaps grow): paid
  // once before any is measured, and the order turns from round to round.
  Measure(peers[1], 0);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Measure(peers[(i + static_cast<std::size_t>(round)) % peers.size()], intervals);
    }
  }

  const Peer& ours = peers[0];
  for (const Peer& peer : peers) {
    if (peer.failures > 0) {
      table.Note("Server with " + std::to_string(kClients) + " clients: " + peer.name + " failed " +
                 std::to_string(peer.failures) + " of " + std::to_string(rounds) + " rounds.");
    }
    if (peer.idleUnmeasured > 0) {
      table.Note("Server idle with " + std::to_string(kClients) + " clients: " + peer.name +
                 " sent fewer than half the heartbeats due in " +
                 std::to_string(peer.idleUnmeasured) + " of " + std::to_string(rounds) +
                 " windows; those count for nothing.");
    }
  }
  if (ours.connectNs.empty()) return;
  const std::string clients = std::to_string(kClients);
  const double oursConnect = Median(ours.connectNs);
  const bool oursIdleMeasured = !ours.wakeupsPerMinute.empty();
  const double oursIdle = oursIdleMeasured ? Median(ours.wakeupsPerMinute) : -1;
  for (std::size_t i = 1; i < peers.size(); ++i) {
    const Peer& peer = peers[i];
    if (peer.connectNs.empty()) continue;
    const bool beast = i == 1;
    const double connect = Median(peer.connectNs);
    table.Add("Development server: connect " + clients + " clients (TCP to \"ready\", " +
                  std::to_string(kWindow) + " at once), vs a " + peer.name,
              FormatNanos(oursConnect), FormatNanos(connect), oursConnect / connect,
              beast ? Goal::RatioAtMost(1.5) : Goal::None());
    if (peer.wakeupsPerMinute.empty()) continue;
    const double idle = Median(peer.wakeupsPerMinute);
    table.Add("Development server: idle context switches / min with " + clients + " clients (" +
                  heartbeat + " ms heartbeat), vs a " + peer.name + " (one 1 s sweep)",
              oursIdleMeasured ? Count(oursIdle) : "not measured", Count(idle),
              oursIdleMeasured && idle > 0 ? oursIdle / idle : -1,
              beast ? Goal::None() : Goal::RatioAtMost(1.5));
  }
  if (!node) {
    table.Note(
        "Server idle wake-ups against node's ws: not measured (node or bench/node's "
        "node_modules missing; ./scripts/bench installs them).");
  }
}

}  // namespace zor::bench
