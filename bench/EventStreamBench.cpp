// zor-bench-events: what open consoles cost the development server. The server runs in this
// process with many dropped sessions, so that its state document is large; viewers read its
// event stream (/api/events) on raw sockets, some of them not at all; one thread publishes through
// the REST route as fast as the server answers. Printed for each number of viewers: the publish
// rate and its ratio to the rate without viewers, how long a change takes to reach every viewer,
// and the process's resident memory.
//
//   zor-bench-events [--dropped 1000] [--viewers 0,1,100] [--stalled 0] [--seconds 3]
//                    [--rounds 3]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "BeastPeers.h"
#include "CurlPoster.h"
#include "DevServer.h"
#include "TestingDevServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using zor::devserver::DevServer;
using zor::devserver::ServerOptions;
using zor::devserver::TestingDevServer;

// Resident memory of the whole process in kB, or -1 when the line is absent. That includes the
// viewers' buffers as well as the server's memory.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters long. std::stol skips the blanks after it and stops at the
    // unit, so "VmRSS:   20480 kB" gives 20480.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Returns a connected socket with the request already sent, or -1. The caller owns the descriptor;
// nothing of the answer is read here, which is what lets a stalled viewer stay stalled.
int OpenStream(std::uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connect, because the receive window is negotiated while the connection is set up.
  // Zero keeps the system's default size.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAccept: text/event-stream\r\n\r\n";
  // A short send counts as failure, as the server would wait for the rest of the request.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads every viewer's stream on one thread, and tells when each has seen a marker.
class Viewers {
 public:
  Viewers(std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = OpenStream(port, 0);
      if (fd < 0) throw std::runtime_error("cannot open an event stream");
      _Viewers.push_back(Viewer{fd, {}, false});
    }
    // Started last: Run copies the descriptors out of _Viewers once, at its start, so the vector
    // must be complete and must not change size afterwards.
    _Thread = std::thread([this] { Run(); });
  }
  ~Viewers() {
    // The thread is joined before the descriptors are closed, so it never polls or reads a closed
    // one. Poll's 10 ms timeout bounds how long it takes to notice _Stop.
    _Stop = true;
    _Thread.join();
    for (const Viewer& v : _Viewers) ::close(v.fd);
  }

  // Looks for `marker` in what comes from now on; true once every viewer has seen it.
  void Expect(const std::string& marker) {
    // Marker, flags, tails and count change under one lock, so the reading thread sees either the
    // old search or the new one. Clearing the tails keeps earlier bytes from matching the new
    // marker. With no viewers the count is 0 and AllSeen holds at once.
    std::lock_guard<std::mutex> lock(_Mu);
    _Marker = marker;
    for (Viewer& v : _Viewers) {
      v.seen = false;
      v.tail.clear();
    }
    _Missing = _Viewers.size();
  }
  bool AllSeen() {
    std::lock_guard<std::mutex> lock(_Mu);
    return _Missing == 0;
  }

 private:
  struct Viewer {
    int fd;
    // The end of what was received so far, kept only while this viewer still has to find the
    // marker.
    std::string tail;
    bool seen = false;
  };

  // One loop polls all sockets and drains those that are ready. fds[i] and _Viewers[i] describe
  // the same viewer, so an ended stream is disabled in place rather than erased.
  void Run() {
    std::vector<pollfd> fds;
    for (const Viewer& v : _Viewers) fds.push_back(pollfd{v.fd, POLLIN, 0});
    std::vector<char> buffer(256 * 1024);
    while (!_Stop) {
      if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      // Taken after poll, so Expect and AllSeen are not held up while the thread waits for data.
      // It is then held for the whole pass over the ready sockets.
      std::lock_guard<std::mutex> lock(_Mu);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          fds[i].fd = -1;  // ended: poll skips it
          continue;
        }
        Viewer& v = _Viewers[i];
        // The bytes have been received by now, so a viewer with nothing to look for still empties
        // its socket and does not hold the server back.
        if (_Marker.empty() || v.seen) continue;
        v.tail.append(buffer.data(), static_cast<std::size_t>(n));
        // A marker may be split between two reads. For "event: state", 12 characters, a read
        // ending in "event: st" leaves those 9 in the tail, and the next one starting with "ate"
        // completes the match.
        if (v.tail.find(_Marker) != std::string::npos) {
          v.seen = true;
          --_Missing;
          v.tail.clear();
        } else if (v.tail.size() > _Marker.size()) {
          // Keeps as many bytes as the marker is long, enough for any partial match at the end, so
          // the tail does not grow with the stream.
          v.tail.erase(0, v.tail.size() - _Marker.size());
        }
      }
    }
  }

  std::vector<Viewer> _Viewers;
  std::mutex _Mu;
  std::string _Marker;
  std::size_t _Missing = 0;
  std::atomic<bool> _Stop{false};
  std::thread _Thread;
};

// One run's results. Both latencies stay 0 when the run has no reading viewers, because no probes
// are sent then.
struct Figures {
  double rate = 0;          // publishes a second
  double latencyMaxMs = 0;  // change to every viewer, the slowest of the probes
  double latencyMedianMs = 0;
  long residentKb = 0;
  std::size_t stateBytes = 0;
  double stateMs = 0;  // to make the state document once
};

// Each run uses a new server. It builds up the dropped sessions, times the state document, opens
// the streams, measures the publish rate, then probes latency, and reads memory while the streams
// are still open. Failures are thrown, and main ends the program on them.
Figures RunOnce(std::size_t dropped, std::size_t viewerCount, std::size_t stalledCount,
                double seconds) {
  TestingDevServer server;
  ServerOptions options;
  // Room for all the streams of this run and one more.
  options.maxEventStreams = viewerCount + stalledCount + 1;
  std::string error;
  if (!server.Start(options, &error)) throw std::runtime_error(error);
  {
    std::vector<std::unique_ptr<zor::bench::RawClient>> clients;
    for (std::size_t i = 0; i < dropped; ++i) {
      zor::bench::RawTarget target;
      target.port = server.Port();
      target.user = "dropped-user-" + std::to_string(i);
      auto client = zor::bench::ConnectRawClient(target, &error);
      if (!client) throw std::runtime_error(error);
      // Keeps every client connected until DropClients has run, so that all the sessions are open
      // together when they are dropped. Each has its own user name.
      clients.push_back(std::move(client));
    }
    server.DropClients();
  }
  Figures figures;
  // An untimed first call; the timed loop below then averages 20 more.
  figures.stateBytes = server.StateJson().size();
  {
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) figures.stateBytes = server.StateJson().size();
    figures.stateMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 20;
  }

  // Stalled viewers never read: a tiny receive buffer, so that the server's writes to them soon
  // stop.
  std::vector<int> stalled;
  for (std::size_t i = 0; i < stalledCount; ++i) stalled.push_back(OpenStream(server.Port(), 1));
  Viewers viewers(server.Port(), viewerCount);
  // Publishing waits until each viewer has received a state event, so opening the streams is not
  // part of the timed rate.
  viewers.Expect("event: state");
  while (!viewers.AllSeen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  zor::bench::CurlPoster poster("");
  const std::string url = server.BaseUrl() + "/api/publish";
  // No client in this run connects as "nobody", so no publish is addressed to one of the sessions
  // made above.
  const std::string body = R"({"key":"bench","payload":"x","users":["nobody"]})";
  std::size_t published = 0;
  const auto begin = Clock::now();
  const auto end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (!poster.Post(url, body)) throw std::runtime_error("a publish failed");
    ++published;
  }
  // Divides by the time that really passed, since the last Post may finish after `end`.
  figures.rate =
      static_cast<double>(published) / std::chrono::duration<double>(Clock::now() - begin).count();

  if (viewerCount > 0) {
    std::vector<double> latencies;
    for (int probe = 0; probe < 9; ++probe) {
      // The probe number makes each key unique within the run, so an event still carrying an
      // earlier probe cannot satisfy the current search.
      const std::string key = "probe-" + std::to_string(probe) + "-" + std::to_string(published);
      // The marker is set before the request goes out; a viewer could otherwise receive the change
      // before anyone looks for it.
      viewers.Expect("\"key\":\"" + key + "\"");
      // The clock starts before Post, so the latency includes the request itself. Its resolution
      // is limited by the 200 us sleep between looks.
      const auto sent = Clock::now();
      if (!poster.Post(url, R"({"key":")" + key + R"(","payload":"x","users":["nobody"]})")) {
        throw std::runtime_error("a probe failed");
      }
      while (!viewers.AllSeen()) {
        // Ends the run if the marker does not reach every viewer, for instance because a stream
        // has ended: such a viewer is no longer polled and would stay missing.
        if (Clock::now() - sent > std::chrono::seconds(30)) throw std::runtime_error("no probe");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      // Probes at different points of the push interval.
      std::this_thread::sleep_for(std::chrono::milliseconds(37 * probe % 100));
    }
    std::sort(latencies.begin(), latencies.end());
    figures.latencyMaxMs = latencies.back();
    // Nine sorted values, so index 4 is the true middle.
    figures.latencyMedianMs = latencies[latencies.size() / 2];
  }
  figures.residentKb = ResidentKb();
  for (const int fd : stalled) ::close(fd);
  server.Stop();
  return figures;
}

// Needs at least one value. For an even count it takes the upper of the two middle ones: of 1, 2,
// 3, 4 it returns 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"What open consoles cost the development server"};
  std::size_t dropped = 1000;
  std::vector<std::size_t> viewerCounts = {0, 1, 100};
  std::size_t stalled = 0;
  double seconds = 3;
  int rounds = 3;
  app.add_option("--dropped", dropped, "Dropped sessions, which make the state large")
      ->capture_default_str();
  app.add_option("--viewers", viewerCounts, "Numbers of reading viewers to measure")
      ->delimiter(',');
  app.add_option("--stalled", stalled, "Viewers that never read, with each count of readers")
      ->capture_default_str();
  app.add_option("--seconds", seconds, "How long each publish run lasts")->capture_default_str();
  app.add_option("--rounds", rounds, "Runs of each count; the median is shown")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // Keyed by viewer count, so a count given twice in --viewers pools its samples under one entry.
  std::map<std::size_t, std::vector<double>> rates, latencyMax, latencyMedian;
  std::map<std::size_t, long> resident;
  std::size_t stateBytes = 0;
  std::vector<double> stateMs;
  try {
    // Rounds interleave the counts, so that a change in the machine's load hits them alike.
    for (int round = 0; round < rounds; ++round) {
      for (const std::size_t viewers : viewerCounts) {
        // The run without viewers gets no stalled ones either, so the rate the others are compared
        // with is that of a server with no event stream open.
        const Figures f = RunOnce(dropped, viewers, viewers == 0 ? 0 : stalled, seconds);
        rates[viewers].push_back(f.rate);
        latencyMax[viewers].push_back(f.latencyMaxMs);
        latencyMedian[viewers].push_back(f.latencyMedianMs);
        // Memory is reported as the highest of the rounds, not as their median.
        resident[viewers] = std::max(resident[viewers], f.residentKb);
        stateBytes = f.stateBytes;
        stateMs.push_back(f.stateMs);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "zor-bench-events: " << e.what() << "\n";
    return 1;
  }
  // Looks before indexing, because rates[0] would create an empty entry and Median needs a value.
  // When 0 is not among the counts, the ratio column shows 0.
  const double without = rates.count(0) != 0 ? Median(rates[0]) : 0;
  std::printf(
      "state document: %zu bytes (%zu dropped sessions), made in %.2f ms; median of %d runs of "
      "%.1f s\n",
      stateBytes, dropped, Median(stateMs), rounds, seconds);
  std::printf("%8s %8s %12s %8s %16s %16s %10s\n", "viewers", "stalled", "publishes/s", "ratio",
              "change p50 (ms)", "change max (ms)", "RSS (MB)");
  for (const std::size_t viewers : viewerCounts) {
    const double rate = Median(rates[viewers]);
    std::printf("%8zu %8zu %12.0f %8.2f %16.1f %16.1f %10.1f\n", viewers,
                viewers == 0 ? 0 : stalled, rate, without > 0 ? rate / without : 0,
                Median(latencyMedian[viewers]),
                *std::max_element(latencyMax[viewers].begin(), latencyMax[viewers].end()),
                static_cast<double>(resident[viewers]) / 1024.0);
  }
  return 0;
}
