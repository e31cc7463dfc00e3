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
#include <optional>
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

// The server's options as the command line gives them; the durations in milliseconds, the
// prefixes besides the default ones, until Settle puts them into `options`.
struct CommandLine {
  zor::devserver::ServerOptions options;
  std::int64_t helloTimeoutMs = options.helloTimeout.count();
  std::int64_t heartbeatMs = options.heartbeat.count();
  std::int64_t historyMs = options.historyKeep.count();
  std::vector<std::string> prefixes;
};

void AddOptions(CLI::App& app, CommandLine& line) {
  app.add_option("--host", line.options.host,
                 "Address to listen on: an IP address, localhost or a host name (accepted in the "
                 "Host header too)")
      ->capture_default_str();
  app.add_option("--port", line.options.port, "TCP port; 0 picks a free one")
      ->capture_default_str();
  auto* cert =
      app.add_option("--cert", line.options.certFile,
                     zor::devserver::DevServer::SupportsTls()
                         ? "PEM certificate chain: serve TLS"
                         : "PEM certificate chain: serve TLS (not in this build: it has no "
                           "OpenSSL, and the server refuses to start with a certificate)")
          ->check(CLI::ExistingFile);
  auto* key = app.add_option("--key", line.options.keyFile, "PEM private key of the certificate")
                  ->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  app.add_option("--hello-timeout-ms", line.helloTimeoutMs,
                 "Close a WebSocket whose hello has not come this long after its handshake")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400000}))
      ->capture_default_str();
  app.add_option("--heartbeat-ms", line.heartbeatMs,
                 "Announce a heartbeat and send one to each client that has been sent nothing "
                 "for this long; 0: none")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86400000}))
      ->capture_default_str();
  app.add_option("--max-queue-bytes", line.options.maxQueueBytes,
                 "Disconnect a client with more than this waiting to be sent to it")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-queue-frames", line.options.maxQueueFrames,
                 "Disconnect a client with more frames than this waiting to be sent to it")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--history-max", line.options.historyMax,
                 "Keep at most this many of each session's last notifications for a resume")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--history-max-bytes", line.options.historyMaxBytes,
                 "Keep at most this many bytes of each session's last notifications")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--history-total-max-bytes", line.options.historyTotalMaxBytes,
                 "Keep at most this many bytes of notifications for all sessions together "
                 "(a notification kept by several sessions counted once); the oldest go first")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--history-ms", line.historyMs,
                 "Forget a session this long after its connection ended without a resume")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86400000}))
      ->capture_default_str();
  app.add_option("--max-event-streams", line.options.maxEventStreams,
                 "Refuse (503) one more console's event stream past this many open at once")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--prefix", line.prefixes,
                 "Also serve the routes under this path (besides the root and /Omninotification)");
  app.add_option("--allow-host", line.options.allowedHosts,
                 "Also accept this host name in the Host header (IP addresses and localhost "
                 "always are)");
  app.add_option("--allow-origin", line.options.allowedOrigins,
                 "Also accept requests from pages of this origin (scheme://host[:port])");
  app.add_flag("-v,--verbose", line.options.verbose, "Log connections and requests to stderr");
}

// Nothing when the server is to run, else the exit status (a usage error, or --help or
// --version answered).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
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
  return std::nullopt;
}

// The options as the server takes them: the address to bind resolved, the durations and the
// prefixes in place. False, with the reason on standard error, when --host names nothing.
bool Settle(CommandLine& line) {
  std::string why;
  const std::string address = BindAddress(line.options.host, why);
  if (address.empty()) {
    std::cerr << "omninotify-server: " << zor::text::Printable(why) << "\n";
    return false;
  }
  // A name the server was asked to listen under is one its users will put in the Host header.
  if (address != line.options.host) line.options.allowedHosts.push_back(line.options.host);
  line.options.host = address;
  line.options.helloTimeout = std::chrono::milliseconds(line.helloTimeoutMs);
  line.options.heartbeat = std::chrono::milliseconds(line.heartbeatMs);
  line.options.historyKeep = std::chrono::milliseconds(line.historyMs);
  line.options.prefixes.insert(line.options.prefixes.end(), line.prefixes.begin(),
                               line.prefixes.end());
  return true;
}

// Serves until SIGINT or SIGTERM; the exit status.
int ServeUntilStopped(const zor::devserver::ServerOptions& options) {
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

}  // namespace

int main(int argc, char** argv) {
  ShareOneArena();
  CLI::App app{"Local development server for the notification service", "omninotify-server"};
  app.set_version_flag("--version", ZOR_OMNINOTIFY_VERSION);
  CommandLine line;
  AddOptions(app, line);
  if (const auto exit = Parse(app, argc, argv)) return *exit;
  if (!Settle(line)) return 1;
  return ServeUntilStopped(line.options);
}
