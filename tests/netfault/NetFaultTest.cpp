// The notification library and the development server under real network faults: each in a
// network namespace of its own, joined by a veth link, with nftables on both ends of the link
// cutting it or dropping a share of its packets while a publisher in the server's namespace
// sends a steady numbered stream. Nothing here touches the host's own network: the link and
// every rule live inside the two namespaces, which the test makes and removes.
//
// Needs root, iproute2 and nftables; where the namespaces cannot be made the tests say why and
// are skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using zor_test::ChildProcess;
using Micros = long long;

// Short settings, so that a partition longer than the idle timeout takes seconds. A connect
// attempt into the cut link waits for its timeout; the backoff between attempts stays small so
// that the client is back soon after the link heals.
constexpr Micros kIdleTimeoutMs = 1500;
constexpr Micros kPingIntervalMs = 250;
constexpr Micros kConnectTimeoutMs = 1000;
constexpr Micros kReconnectMinMs = 100;
constexpr Micros kReconnectMaxMs = 400;
// The stream: one notification every 10 ms.
constexpr int kIntervalMs = 10;

const char kServerAddress[] = "10.213.0.1";
const char kClientAddress[] = "10.213.0.2";
// The veth's two ends, created inside the namespaces: the names never exist on the host.
const char kServerLink[] = "zorfs";
const char kClientLink[] = "zorfc";
// Namespaces are named zornf-PID-s and zornf-PID-c after the test process that made them.
const char kPrefix[] = "zornf-";

Micros NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// iproute2 and nftables install into sbin, which a test's PATH need not hold.
std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two namespaces joined by a veth link, with an nftables table on each end whose input chain
// the faults fill. Removed by the destructor, by a watcher process when this process dies
// without running it (a kill, a crash), and, should even that have been killed, by the next
// run, which removes the namespaces of test processes that no longer exist.
class NamespacePair {
 public:
  NamespacePair(std::string ip, std::string nft) : _Ip(std::move(ip)), _Nft(std::move(nft)) {
    const std::string pid = std::to_string(getpid());
    _Server = kPrefix + pid + "-s";
    _Client = kPrefix + pid + "-c";
  }
  ~NamespacePair() {
    for (const std::string& name : _Made) Remove(name);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Makes both ends; an empty text, or why they could not be made.
  std::string Make() {
    RemoveLeftovers();
    for (const std::string& name : {_Server, _Client}) {
      if (std::string error = Ip({"netns", "add", name}); !error.empty()) return error;
      _Made.push_back(name);
    }
    WatchOverThem();
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", kServerLink, "netns", _Server, "type", "veth", "peer", "name", kClientLink,
         "netns", _Client},
        {"-n", _Server, "addr", "add", std::string(kServerAddress) + "/30", "dev", kServerLink},
        {"-n", _Client, "addr", "add", std::string(kClientAddress) + "/30", "dev", kClientLink},
        {"-n", _Server, "link", "set", kServerLink, "up"},
        {"-n", _Client, "link", "set", kClientLink, "up"},
        {"-n", _Server, "link", "set", "lo", "up"},
        {"-n", _Client, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (std::string error = Ip(step); !error.empty()) return error;
    }
    for (const std::string& name : {_Server, _Client}) {
      if (std::string error = Nft(name,
                                  "add table inet zorfault; add chain inet zorfault input "
                                  "{ type filter hook input priority 0; policy accept; }");
          !error.empty()) {
        return error;
      }
    }
    return {};
  }

  // `argv` run inside a namespace.
  std::vector<std::string> In(const std::string& name, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {_Ip, "netns", "exec", name});
    return argv;
  }
  const std::string& Server() const { return _Server; }
  const std::string& Client() const { return _Client; }

  // Both ends drop what comes in over the link: nothing crosses it either way, and neither
  // side's own sends fail (as they would with a rule on output), as with a cable pulled
  // somewhere between them.
  std::string Cut() { return Drop(""); }
  // Both ends drop `percent` of what comes in over the link, each packet independently.
  std::string Lose(int percent) {
    return Drop("numgen random mod 100 < " + std::to_string(percent) + " ");
  }
  std::string Heal() {
    for (const std::string& name : {_Server, _Client}) {
      if (std::string error = Nft(name, "flush chain inet zorfault input"); !error.empty()) {
        return error;
      }
    }
    return {};
  }

 private:
  std::string Drop(const std::string& condition) {
    const std::vector<std::pair<std::string, std::string>> ends = {{_Server, kServerLink},
                                                                   {_Client, kClientLink}};
    for (const auto& [name, link] : ends) {
      if (std::string error = Nft(
              name, "add rule inet zorfault input iifname \"" + link + "\" " + condition + "drop");
          !error.empty()) {
        return error;
      }
    }
    return {};
  }

  static std::string Failure(const std::vector<std::string>& argv,
                             const zor_test::RunResult& result) {
    if (result.exitCode == 0) return {};
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    return command + " failed: " + result.err + result.out;
  }

  std::string Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), _Ip);
    return Failure(args, zor_test::RunToEnd(args, {}, 10s));
  }

  std::string Nft(const std::string& name, const std::string& commands) const {
    const std::vector<std::string> argv = In(name, {_Nft, commands});
    return Failure(argv, zor_test::RunToEnd(argv, {}, 10s));
  }

  // Ends whatever still runs in the namespace, then removes it (its end of the link goes with
  // it).
  void Remove(const std::string& name) const {
    const zor_test::RunResult pids = zor_test::RunToEnd({_Ip, "netns", "pids", name}, {}, 10s);
    for (const std::string& line : Lines(pids.out)) {
      const long pid = std::strtol(line.c_str(), nullptr, 10);
      if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    zor_test::RunToEnd({_Ip, "netns", "delete", name}, {}, 10s);
  }

  void RemoveLeftovers() const {
    const zor_test::RunResult list = zor_test::RunToEnd({_Ip, "netns", "list"}, {}, 10s);
    for (const std::string& line : Lines(list.out)) {
      const std::string name = line.substr(0, line.find(' '));
      if (name.rfind(kPrefix, 0) != 0) continue;
      const long owner = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
      if (owner <= 0 || (kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)) {
        Remove(name);
      }
    }
  }

  // A process of its own session, out of this one's tree (a timeout kills that whole tree),
  // that removes the namespaces once this process has gone, however it went. After a normal
  // end it finds nothing left to remove.
  void WatchOverThem() const {
    std::string removal;
    for (const std::string& name : _Made) {
      removal += "'" + _Ip + "' netns pids " + name + " | xargs -r kill -9; '" + _Ip +
                 "' netns delete " + name + "; ";
    }
    // A killed process whose parent has not reaped it yet is gone too.
    const std::string watcher = "while s=$(cat /proc/" + std::to_string(getpid()) +
                                "/stat 2>/dev/null) && case \"$s\" in *') Z '*) false;; esac; "
                                "do sleep 0.2; done; " +
                                removal;
    zor_test::RunToEnd(
        {"/bin/sh", "-c", "setsid -f /bin/sh -c \"$0\" </dev/null >/dev/null 2>&1", watcher}, {},
        10s);
  }

  std::string _Ip;
  std::string _Nft;
  std::string _Server;
  std::string _Client;
  std::vector<std::string> _Made;
};

// What the listener printed.
struct Received {
  std::vector<std::pair<int, Micros>> notifications;  // payload number, arrival
  std::vector<Micros> downs;
  std::vector<Micros> ups;
};

Received ParseListener(const std::string& out) {
  Received r;
  for (const std::string& line : Lines(out)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "n") {
      int n = 0;
      Micros at = 0;
      if (in >> n >> at) r.notifications.emplace_back(n, at);
    } else if (kind == "down" || kind == "up") {
      Micros at = 0;
      if (in >> at) (kind == "down" ? r.downs : r.ups).push_back(at);
    }
  }
  return r;
}

// Payload number to the time its publish was sent.
std::map<int, Micros> ParsePublisher(const std::string& out) {
  std::map<int, Micros> sent;
  for (const std::string& line : Lines(out)) {
    std::istringstream in(line);
    std::string kind;
    int n = 0;
    Micros at = 0;
    if (in >> kind >> n >> at && kind == "p") sent[n] = at;
  }
  return sent;
}

std::optional<Micros> FirstAfter(const std::vector<Micros>& times, Micros after) {
  for (Micros t : times) {
    if (t >= after) return t;
  }
  return std::nullopt;
}

std::string Ms(Micros micros) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << static_cast<double>(micros) / 1000.0 << " ms";
  return out.str();
}

class NetFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string ip = FindProgram("ip");
    const std::string nft = FindProgram("nft");
    if (ip.empty() || nft.empty()) {
      GTEST_SKIP() << "needs ip (iproute2) and nft (nftables), which scripts/lib/deps.sh installs";
    }
    _Net = std::make_unique<NamespacePair>(ip, nft);
    if (std::string error = _Net->Make(); !error.empty()) {
      GTEST_SKIP() << "cannot make the network namespaces: " << error;
    }
    _ServerProcess = std::make_unique<ChildProcess>(
        _Net->In(_Net->Server(), {ZOR_DEVSERVER_PROGRAM, "--host", kServerAddress, "--port", "0"}),
        ChildProcess::EnvChanges{});
    ASSERT_TRUE(_ServerProcess->WaitForOut("\n", 10s)) << _ServerProcess->Err();
    _Url = _ServerProcess->Out().substr(0, _ServerProcess->Out().find('\n'));
    _Port = _Url.substr(_Url.rfind(':') + 1);

    const ChildProcess::EnvChanges settings = {
        {"QEM_NOTIF_LOG", "info"},
        {"QEM_NOTIF_IDLE_TIMEOUT_MS", std::to_string(kIdleTimeoutMs)},
        {"QEM_NOTIF_PING_INTERVAL_MS", std::to_string(kPingIntervalMs)},
        {"QEM_NOTIF_CONNECT_TIMEOUT_MS", std::to_string(kConnectTimeoutMs)},
        {"QEM_NOTIF_RECONNECT_MIN_MS", std::to_string(kReconnectMinMs)},
        {"QEM_NOTIF_RECONNECT_MAX_MS", std::to_string(kReconnectMaxMs)},
    };
    _Listener = std::make_unique<ChildProcess>(
        _Net->In(_Net->Client(), {ZOR_NETFAULT_PEER, "listen", _Url}), settings);
    ASSERT_TRUE(_Listener->WaitForOut("connected ", 10s)) << _Listener->Out() << _Listener->Err();
  }

  void TearDown() override {
    if (HasFailure() && _Listener) {
      std::cout << "listener's log:\n" << _Listener->Err() << std::endl;
    }
  }

  void StartStream(int count) {
    _Publisher = std::make_unique<ChildProcess>(
        _Net->In(_Net->Server(), {ZOR_NETFAULT_PEER, "publish", kServerAddress, _Port,
                                  std::to_string(count), std::to_string(kIntervalMs)}),
        ChildProcess::EnvChanges{});
    _StreamStart = NowMicros();
  }

  // Reads the listener's and the publisher's output until `micros` after the stream started.
  void ReadUntil(Micros micros) {
    while (NowMicros() < _StreamStart + micros) {
      _Listener->WaitUntil([] { return false; }, 5ms);
      if (_Publisher) _Publisher->WaitUntil([] { return false; }, 5ms);
    }
  }

  // Waits for the publisher's end and for the listener to have received the last notification,
  // then stops the listener.
  void Finish(int count) {
    ASSERT_EQ(_Publisher->WaitForExit(30s), 0) << _Publisher->Out();
    const std::string last = "n " + std::to_string(count) + " ";
    _Listener->WaitForOut(last, 10s);
    _Listener->Signal(SIGTERM);
    EXPECT_EQ(_Listener->WaitForExit(10s), 0) << _Listener->Out();
    _Got = ParseListener(_Listener->Out());
    _Sent = ParsePublisher(_Publisher->Out());
    ASSERT_EQ(_Sent.size(), static_cast<std::size_t>(count)) << _Publisher->Out();
  }

  void ExpectInOrderOnce() const {
    int last = 0;
    for (const auto& [n, at] : _Got.notifications) {
      EXPECT_GT(n, last) << "notification " << n << " arrived after " << last
                         << ": out of order, or twice";
      last = n;
    }
  }

  // Every notification published, from 1 to the last, was handed over.
  void ExpectAllDelivered() const {
    std::vector<int> missing;
    std::vector<bool> seen(_Sent.size() + 1, false);
    for (const auto& [n, at] : _Got.notifications) {
      if (n >= 1 && static_cast<std::size_t>(n) < seen.size()) seen[n] = true;
    }
    for (std::size_t n = 1; n < seen.size(); ++n) {
      if (!seen[n]) missing.push_back(static_cast<int>(n));
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " notifications never arrived, from "
                                 << missing.front() << " to " << missing.back();
  }

  // How many were published in `[from, to)`.
  std::size_t PublishedBetween(Micros from, Micros to) const {
    return static_cast<std::size_t>(
        std::count_if(_Sent.begin(), _Sent.end(),
                      [&](const auto& sent) { return sent.second >= from && sent.second < to; }));
  }

  std::unique_ptr<NamespacePair> _Net;
  std::unique_ptr<ChildProcess> _ServerProcess;
  std::unique_ptr<ChildProcess> _Listener;
  std::unique_ptr<ChildProcess> _Publisher;
  std::string _Url;
  std::string _Port;
  Micros _StreamStart = 0;
  Received _Got;
  std::map<int, Micros> _Sent;
};

// A partition longer than the idle timeout: the client notices within the timeout plus a second
// (by its own pings going unanswered), keeps failing to reconnect while the link is cut,
// comes back once it heals, and has every notification, in order, once.
TEST_F(NetFaultTest, PartitionIsDetectedAndHealed) {
  constexpr Micros kCutAt = 1'500'000;
  constexpr Micros kHealAt = kCutAt + 4'000'000;
  constexpr int kCount = 800;  // 8 s of stream: 2.5 s go on after the heal
  StartStream(kCount);
  ReadUntil(kCutAt);
  // Times are taken as each change begins: a rule holds as soon as its end's nft has run, before
  // the other end's has and before the call returns.
  const Micros cut = NowMicros();
  ASSERT_EQ(_Net->Cut(), "");
  ReadUntil(kHealAt);
  const Micros healed = NowMicros();
  ASSERT_EQ(_Net->Heal(), "");
  Finish(kCount);
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_TRUE(_Got.downs.empty() || _Got.downs.front() >= cut)
      << "the connection was lost before the link was cut";
  const std::optional<Micros> down = FirstAfter(_Got.downs, cut);
  ASSERT_TRUE(down) << "the partition was never noticed";
  const Micros detection = *down - cut;
  EXPECT_LE(detection, (kIdleTimeoutMs + 1000) * 1000)
      << "the partition was noticed only after " << Ms(detection);
  const std::optional<Micros> up = FirstAfter(_Got.ups, *down);
  ASSERT_TRUE(up) << "the client never came back";
  EXPECT_GT(*up, healed) << "connected again while the link was cut";
  const Micros back = *up - healed;
  // An attempt under way at the heal may still run into its timeout, then one more backoff.
  EXPECT_LE(back, (kConnectTimeoutMs + kReconnectMaxMs + 1000) * 1000)
      << "back only " << Ms(back) << " after the heal";

  ExpectInOrderOnce();
  ExpectAllDelivered();

  // What was published before the reconnection and arrived after the heal came by a replay
  // (give or take the one published while the listener's 2 ms poll had not yet seen the
  // reconnection); a notification published after the reconnection is live again.
  std::optional<Micros> firstAfterHeal;
  std::optional<Micros> liveAgain;
  std::size_t replayed = 0;
  for (const auto& [n, at] : _Got.notifications) {
    if (at < healed) continue;
    if (!firstAfterHeal) firstAfterHeal = at;
    if (_Sent[n] < *up) ++replayed;
    if (_Sent[n] >= *up && !liveAgain) liveAgain = at;
  }
  ASSERT_TRUE(firstAfterHeal) << "nothing arrived after the heal";
  ASSERT_TRUE(liveAgain) << "nothing published after the reconnection arrived";
  const std::size_t published = PublishedBetween(cut, *up);
  std::cout << "[netfault] partition of " << Ms(healed - cut) << ": lost after " << Ms(detection)
            << " (idle timeout " << kIdleTimeoutMs << " ms, ping " << kPingIntervalMs
            << " ms); connected again " << Ms(back) << " after the heal; first notification "
            << Ms(*firstAfterHeal - healed) << " after the heal, live again after "
            << Ms(*liveAgain - healed) << "; " << replayed << " replayed, of the " << published
            << " published between the cut and the reconnection" << std::endl;
}

// A fifth of the packets dropped each way for a while: TCP recovers what it can, and where a
// retransmission gap outlasts the idle timeout the client reconnects. Either way, the stream
// arrives in order, once, and whole.
TEST_F(NetFaultTest, PacketLossKeepsTheStreamWhole) {
  constexpr Micros kLossAt = 1'000'000;
  constexpr Micros kCleanAt = kLossAt + 4'000'000;
  constexpr int kCount = 700;
  StartStream(kCount);
  ReadUntil(kLossAt);
  const Micros lossy = NowMicros();
  ASSERT_EQ(_Net->Lose(20), "");
  ReadUntil(kCleanAt);
  const Micros clean = NowMicros();
  ASSERT_EQ(_Net->Heal(), "");
  Finish(kCount);
  ASSERT_FALSE(HasFatalFailure());

  ExpectInOrderOnce();
  ExpectAllDelivered();
  const bool upAtEnd = _Got.ups.size() == _Got.downs.size();
  EXPECT_TRUE(upAtEnd) << "not connected at the end";
  std::size_t losses = 0;
  for (Micros t : _Got.downs) {
    if (t >= lossy) ++losses;
  }
  std::cout << "[netfault] 20 % loss each way for " << Ms(clean - lossy) << ": " << losses
            << " reconnection(s), " << _Got.notifications.size() << " of " << _Sent.size()
            << " notifications arrived" << std::endl;
}

}  // namespace
