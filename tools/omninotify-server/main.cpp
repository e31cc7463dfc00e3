// omninotify-server: the development notification server as a program.
//
//   omninotify-server [--host 127.0.0.1] [--port 0] [--cert server.pem --key server.key]
//                     [--hello-timeout-ms 5000] [--heartbeat-ms 15000]
//                     [--max-queue-bytes 16777216]
//                     [--max-queue-frames 100000] [--history-max 10000]
//                     [--history-max-bytes 67108864] [--history-ms 120000]
//                     [--history-total-max-bytes 536870912]
//                     [--max-event-streams 100]
//                     [--prefix PATH]... [--allow-host NAME]...
//                     [--allow-origin ORIGIN]... [-v] [--version]
//
// Prints the base URL it serves on (for example "http://127.0.0.1:40123") as its first line on
// standard output, then serves until SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or the
// console closing). A usage error exits with status 2, a server that cannot start with 1.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "DevServer.h"
#include "StopRequest.h"
#include "ZORPrintable.h"

namespace {

constexpr const char* kRunWithHelp = "Run with --help for more information.";

// The address --host names: an IP address as it is, localhost as 127.0.0.1 (where clients of
// the module look for it, whichever address the system lists first), any other name as the
// system resolves it, IPv4 first. Empty, with the reason in `why`, when the name resolves to
// nothing.
std::string BindAddress(const std::string& host, std::string& why) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return host;
  if (host == "localhost") return "127.0.0.1";
  // Anything else than a DNS name is no name worth asking the resolver about.
  const bool name = !host.empty() && host.size() <= 253 &&
                    host.find_first_not_of(
                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                        "0123456789-.") == std::string::npos;
  if (!name) {
    why = "--host " + host + ": not an IP address nor a host name";
    return {};
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, "", ec);
  if (ec || found.empty()) {
    why = "--host " + host + ": the name does not resolve" + (ec ? " (" + ec.message() + ")" : "");
    return {};
  }
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address().to_string();
  }
  return found.begin()->endpoint().address().to_string();
}

// The server allocates on its I/O thread, which glibc gives an arena of its own: one that grows a
// page at a time, with a system call for each, while thousands of clients connect. The program has
// no other thread that allocates much, so every thread shares the main arena, which grows by
// larger steps.
void ShareOneArena() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  ShareOneArena();
  CLI::App app{"Local development server for the notification service", "omninotify-server"};
  app.set_version_flag("--version", ZOR_OMNINOTIFY_VERSION);
  zor::devserver::ServerOptions options;
  app.add_option("--host", options.host,
                 "Address to listen on: an IP address, localhost or a host name (accepted in the "
                 "Host header too)")
      ->capture_default_str();
  app.add_option("--port", options.port, "TCP port; 0 picks a free one")->capture_default_str();
  auto* cert =
      app.add_option("--cert", options.certFile,
                     zor::devserver::DevServer::SupportsTls()
                         ? "PEM certificate chain: serve TLS"
                         : "PEM certificate chain: serve TLS (not in this build: it has no "
                           "OpenSSL, and the server refuses to start with a certificate)")
          ->check(CLI::ExistingFile);
  auto* key = app.add_option("--key", options.keyFile, "PEM private key of the certificate")
                  ->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  std::int64_t helloTimeoutMs = options.helloTimeout.count();
  app.add_option("--hello-timeout-ms", helloTimeoutMs,
                 "Close a WebSocket whose hello has not come this long after its handshake")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400000}))
      ->capture_default_str();
  std::int64_t heartbeatMs = options.heartbeat.count();
  app.add_option("--heartbeat-ms", heartbeatMs,
                 "Announce a heartbeat and send one to each client that has been sent nothing "
                 "for this long; 0: none")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86400000}))
      ->capture_default_str();
  app.add_option("--max-queue-bytes", options.maxQueueBytes,
                 "Disconnect a client with more than this waiting to be sent to it")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-queue-frames", options.maxQueueFrames,
                 "Disconnect a client with more frames than this waiting to be sent to it")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--history-max", options.historyMax,
                 "Keep at most this many of each session's last notifications for a resume")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--history-max-bytes", options.historyMaxBytes,
                 "Keep at most this many bytes of each session's last notifications")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--history-total-max-bytes", options.historyTotalMaxBytes,
                 "Keep at most this many bytes of notifications for all sessions together "
                 "(a notification kept by several sessions counted once); the oldest go first")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  std::int64_t historyMs = options.historyKeep.count();
  app.add_option("--history-ms", historyMs,
                 "Forget a session this long after its connection ended without a resume")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86400000}))
      ->capture_default_str();
  app.add_option("--max-event-streams", options.maxEventStreams,
                 "Refuse (503) one more console's event stream past this many open at once")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  std::vector<std::string> prefixes;
  app.add_option("--prefix", prefixes,
                 "Also serve the routes under this path (besides the root and /Omninotification)");
  app.add_option("--allow-host", options.allowedHosts,
                 "Also accept this host name in the Host header (IP addresses and localhost "
                 "always are)");
  app.add_option("--allow-origin", options.allowedOrigins,
                 "Also accept requests from pages of this origin (scheme://host[:port])");
  app.add_flag("-v,--verbose", options.verbose, "Log connections and requests to stderr");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // A usage error: the reason and where to read more, status 2; the whole help would bury
    // the reason.
    std::cerr << "omninotify-server: " << zor::text::Printable(e.what()) << "\n"
              << kRunWithHelp << "\n";
    return 2;
  }
  std::string why;
  const std::string address = BindAddress(options.host, why);
  if (address.empty()) {
    std::cerr << "omninotify-server: " << zor::text::Printable(why) << "\n";
    return 1;
  }
  // A name the server was asked to listen under is one its users will put in the Host header.
  if (address != options.host) options.allowedHosts.push_back(options.host);
  options.host = address;
  options.helloTimeout = std::chrono::milliseconds(helloTimeoutMs);
  options.heartbeat = std::chrono::milliseconds(heartbeatMs);
  options.historyKeep = std::chrono::milliseconds(historyMs);
  options.prefixes.insert(options.prefixes.end(), prefixes.begin(), prefixes.end());

  // Before the server's thread starts (StopRequest.h).
  std::mutex stopMu;
  std::condition_variable stopAsked;
  bool stop = false;
  zor::tools::StopRequest stopRequest([&] {
    {
      std::lock_guard<std::mutex> hold(stopMu);
      stop = true;
    }
    stopAsked.notify_all();
  });

  zor::devserver::DevServer server;
  std::string error;
  if (!server.Start(options, &error)) {
    std::cerr << "omninotify-server: " << zor::text::Printable(error) << "\n";
    return 1;
  }
  std::cout << server.BaseUrl() << std::endl;

  {
    std::unique_lock<std::mutex> hold(stopMu);
    stopAsked.wait(hold, [&] { return stop; });
  }
  server.Stop();
  return 0;
}
