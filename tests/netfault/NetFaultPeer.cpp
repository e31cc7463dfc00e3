// The two ends of the network-fault test, run inside its network namespaces: a notification client
// on the library that records what it receives and when its connection goes down and comes back,
// and a publisher that posts a numbered stream to the development server at a steady rate.
//
//   zor_netfault_peer listen URL
//     "connected T" once the first connect succeeded, "n PAYLOAD T" per notification, "down T"
//     and "up T" when QEMOmniNotifApiIsConnected changes; "end" after SIGTERM.
//   zor_netfault_peer publish HOST PORT COUNT INTERVAL_MS
//     posts payloads "1" to "COUNT", one every INTERVAL_MS on a fixed schedule, over one
//     keep-alive connection: "p N T DELIVERED" per answer, then "done".
//
// T is steady_clock (CLOCK_MONOTONIC, the same in every network namespace) in microseconds, so
// that the test can set these times against its own. Either mode ends by itself after two
// minutes, so that a test killed before it could stop them leaves nothing running for long.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "notifapi/QEMOmniNotifApi.h"

namespace {

constexpr auto kLifetime = std::chrono::minutes(2);

std::mutex outMu;
volatile std::sig_atomic_t stopAsked = 0;

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Line(const std::string& text) {
  std::lock_guard<std::mutex> hold(outMu);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void OnNotification(void*, const char* payload, const char*) {
  Line("n " + std::string(payload) + " " + std::to_string(NowMicros()));
}

void OnStop(int) {
  stopAsked = 1;
}

int Listen(const std::string& url) {
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  QEMOmniNotifApiHandle handle = nullptr;
  if (QEMOmniNotifApiCreate(&handle) != 0) return 1;
  QEMOmniNotifApiOnNotifySystem(handle, OnNotification, nullptr);
  if (QEMOmniNotifApiConnect(handle, url.c_str(), "", "netfault", "netfault", nullptr, "en") != 0) {
    Line("connect failed");
    QEMOmniNotifApiDestroy(&handle);
    return 1;
  }
  Line("connected " + std::to_string(NowMicros()));
  // Polled rather than taken from the log, so that the times do not depend on its wording; 2 ms
  // is well below what the test measures.
  bool up = true;
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  while (stopAsked == 0 && std::chrono::steady_clock::now() < end) {
    const bool now = QEMOmniNotifApiIsConnected(handle) == 0;
    if (now != up) {
      up = now;
      Line(std::string(up ? "up " : "down ") + std::to_string(NowMicros()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  QEMOmniNotifApiDestroy(&handle);
  Line("end");
  return 0;
}

int Publish(const std::string& host, const std::string& port, int count, int intervalMs) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, port);
  tcp::socket socket(io);
  boost::asio::connect(socket, endpoints);
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= count; ++n) {
    // A fixed schedule: a slow answer delays the next post, not all that follow.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(intervalMs) * (n - 1));
    http::request<http::string_body> request{http::verb::post, "/api/publish", 11};
    request.set(http::field::host, host + ":" + port);
    request.set(http::field::content_type, "application/json");
    request.body() = nlohmann::json{{"key", "netfault"}, {"payload", std::to_string(n)}}.dump();
    request.prepare_payload();
    const long long sent = NowMicros();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result() != http::status::ok) {
      Line("publish failed " + std::to_string(response.result_int()) + " " + response.body());
      return 1;
    }
    const auto answer = nlohmann::json::parse(response.body(), nullptr, false);
    const int delivered = answer.is_object() ? answer.value("delivered", -1) : -1;
    Line("p " + std::to_string(n) + " " + std::to_string(sent) + " " + std::to_string(delivered));
    if (std::chrono::steady_clock::now() - start > kLifetime) return 1;
  }
  Line("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "listen" && argc == 3) return Listen(argv[2]);
    if (mode == "publish" && argc == 6) {
      return Publish(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    }
  } catch (const std::exception& e) {
    Line(std::string("error ") + e.what());
    return 1;
  }
  std::fputs(
      "usage: zor_netfault_peer listen URL\n"
      "       zor_netfault_peer publish HOST PORT COUNT INTERVAL_MS\n",
      stderr);
  return 2;
}
