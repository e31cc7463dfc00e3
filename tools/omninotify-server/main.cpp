// omninotify-server: the development notification server as a program.
//
//   omninotify-server [--host 127.0.0.1] [--port 0] [--cert server.pem --key server.key]
//                     [--hello-timeout-ms 5000] [--heartbeat-ms 15000]
//                     [--max-queue-bytes 16777216]
//                     [--max-queue-frames 100000] [--history-max 10000]
//                     [--history-max-bytes 67108864] [--history-ms 120000]
//                     [--max-event-streams 100]
//                     [--prefix PATH]... [--allow-host NAME]...
//                     [--allow-origin ORIGIN]... [-v]
//
// Prints the base URL it serves on (for example "http://127.0.0.1:40123") as its first line on
// standard output, then serves until SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or the
// console closing). A usage error exits with status 2.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "DevServer.h"
#include "StopRequest.h"
#include "ZORPrintable.h"

int main(int argc, char** argv) {
  CLI::App app{"Local development server for the notification service"};
  zor::devserver::ServerOptions options;
  app.add_option("--host", options.host, "IP address to bind to")->capture_default_str();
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
  } catch (const CLI::Success& e) {  // --help
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A usage error, as with any command-line program: the reason, the usage, status 2.
    std::cerr << "omninotify-server: " << zor::text::Printable(e.what()) << "\n\n" << app.help();
    return 2;
  }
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
