// omninotify: the notification module from the command line, as a host uses it.
//
//   omninotify listen KEY... [--json]       print notifications as they arrive
//   omninotify subscribe TOKEN [USER...]    subscribe users (default: the current user)
//   omninotify unsubscribe TOKEN [USER...]  unsubscribe them
//   omninotify demo                         the whole road against an embedded local server
//   omninotify config [--json]              what the module resolves here
//
// The platform's own arguments, -LumoraUrl URL and -Url URL, may stand anywhere: the module reads
// them from the process's command line.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "Output.h"
#include "Platform.h"
#include "PlatformArguments.h"
#include "Probe.h"

namespace {

using namespace omninotify;

const std::string kFooter =
    std::string(
        "The module reads its configuration from the environment (Cloud, ZORRTCServer, "
        "LumoraUrl,\nRQ_ONLINE_INSTANCE, TKIVRAER_CAS_URL, ZOR_USER_ID, ...) and from the "
        "platform arguments\n-LumoraUrl URL and -Url URL, which may stand anywhere on the "
        "command line.\n\n") +
    kExitCodesHelp;

constexpr const char* kRunWithHelp = "Run with --help for more information.";

// CLI11's Range lets NaN through, as every comparison with it is false; a number of seconds must
// also be finite to become a clock duration without overflow.
const CLI::Validator kFinite(
    [](std::string& text) {
      double value = 0;
      if (CLI::detail::lexical_cast(text, value) && std::isfinite(value)) return std::string();
      return "Value " + text + " is not a finite number";
    },
    "FINITE");

// The first argument must name a command; CLI11 would answer anything else with "A subcommand
// is required". Empty when it does, or when CLI11 should answer (help, version).
std::string MissingCommand(const CLI::App& app, const std::vector<std::string>& args) {
  const std::string first = args.empty() ? "" : args.front();
  if (first == "-h" || first == "--help" || first == "--version") return {};
  std::string known;
  const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i]->get_name() == first) return {};
    known += (i == 0 ? "" : i + 1 == commands.size() ? " and " : ", ") + commands[i]->get_name();
  }
  if (args.empty()) return "a command is required: " + known;
  return std::string(first.compare(0, 1, "-") == 0 ? "unknown option \"" : "unknown command \"") +
         first + "\"; the commands are " + known;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();
  // Once, before any thread: the explanations of failures probe the server.
  InitProbes();

  std::vector<std::string> args = WithoutPlatformArguments(CommandLineArguments(argc, argv));

  CLI::App app{"Use the notification module as a host does: listen, subscribe, demo, config.",
               "omninotify"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.set_version_flag("--version", ZOR_OMNINOTIFY_VERSION);

  ListenOptions listen;
  CLI::App* listenCommand = app.add_subcommand(
      "listen",
      "Register a callback for every KEY and print each notification as it arrives (time in "
      "UTC, key, payload) until interrupted; SIGINT or SIGTERM (on Windows Ctrl+C or Ctrl+Break) "
      "removes the callbacks");
  listenCommand->add_option("KEY", listen.keys, "Notification key")->required();
  listenCommand->add_flag("--json", listen.json,
                          "One JSON object per line: {\"time\":...,\"key\":...,\"payload\":...}");
  listenCommand->footer(kFooter);

  SubscribeOptions subscribe;
  CLI::App* subscribeCommand = app.add_subcommand(
      "subscribe",
      "Ask the notification service to subscribe USERs (default: the current user) "
      "to TOKEN");
  subscribeCommand->add_option("TOKEN", subscribe.token, "Notification token")->required();
  subscribeCommand->add_option("USER", subscribe.users, "User identifier");
  subscribeCommand->footer(kFooter);

  SubscribeOptions unsubscribe;
  unsubscribe.subscribe = false;
  CLI::App* unsubscribeCommand =
      app.add_subcommand("unsubscribe",
                         "Ask the notification service to unsubscribe USERs (default: the current "
                         "user) from TOKEN");
  unsubscribeCommand->add_option("TOKEN", unsubscribe.token, "Notification token")->required();
  unsubscribeCommand->add_option("USER", unsubscribe.users, "User identifier");
  unsubscribeCommand->footer(kFooter);

  DemoOptions demo;
  CLI::App* demoCommand = app.add_subcommand(
      "demo",
      "Start a local notification server in this process, point the module at it, and go "
      "through register, subscribe, publish, delivery, unsubscribe and unregister; exits 0 only "
      "when the notification arrived");
  demoCommand->add_option("--key", demo.key, "Notification key")->capture_default_str();
  demoCommand->add_option("--token", demo.token, "Notification token")->capture_default_str();
  demoCommand->add_option("--payload", demo.payload, "Payload to publish")->capture_default_str();
  demoCommand->add_option("--timeout", demo.timeoutSeconds, "Seconds to wait for the notification")
      ->check(kFinite)
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  demoCommand->add_flag("-v,--verbose", demo.verbose, "Log the server's events to stderr");
  demoCommand->footer(kFooter);

  ConfigOptions config;
  CLI::App* configCommand = app.add_subcommand(
      "config",
      "Show what the module resolves from this environment and command line: deployment mode, "
      "server URL, CAS URL, user and platform identifier, each with its source");
  configCommand->add_flag("--json", config.json, "One JSON object");
  configCommand->footer(kFooter);

  const std::string unknown = MissingCommand(app, args);
  if (!unknown.empty()) {
    PrintLine(stderr, "omninotify: " + unknown);
    PrintLine(stderr, kRunWithHelp);
    return kExitUsage;
  }

  std::vector<char*> parseArgv{argv[0]};
  for (std::string& arg : args) parseArgv.push_back(arg.data());
  try {
    app.parse(static_cast<int>(parseArgv.size()), parseArgv.data());
  } catch (const CLI::ParseError& e) {
    // Help and version print and succeed; every other parse error is a usage error, whose
    // message may quote an argument.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;
    PrintLine(stderr, e.what());
    PrintLine(stderr, kRunWithHelp);
    return kExitUsage;
  }

  if (*listenCommand) return RunListen(listen);
  if (*subscribeCommand) return RunSubscribe(subscribe);
  if (*unsubscribeCommand) return RunSubscribe(unsubscribe);
  if (*demoCommand) return RunDemo(demo);
  if (*configCommand) return RunConfig(config);
  return kExitUsage;
}
