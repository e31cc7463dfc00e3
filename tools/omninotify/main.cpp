// omninotify: the notification module from the command line, as a host uses it.
//
//   omninotify listen KEY... [--json] [--quiet] [--count N] [--timeout S]
//                                              print notifications as they arrive
//   omninotify subscribe TOKEN [USER...]       subscribe users (default: the current user)
//   omninotify unsubscribe TOKEN [USER...]     unsubscribe them
//   omninotify publish KEY PAYLOAD [--user U]... [--token T]
//                                              publish through the development server
//   omninotify demo                            the whole road against an embedded local server
//   omninotify config [--json]                 what the module resolves here
//
// The platform's own arguments, -LumoraUrl URL and -Url URL, may stand anywhere: the module reads
// them from the process's command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "Output.h"
#include "Platform.h"
#include "PlatformArguments.h"
#include "Probe.h"
#include "Waiting.h"

namespace {

using namespace omninotify;

constexpr std::size_t kHelpWidth = 100;

const std::string kConfiguration =
    "The module reads its configuration from the environment (Cloud, ZORRTCServer, LumoraUrl, "
    "RQ_ONLINE_INSTANCE, TKIVRAER_CAS_URL, ZOR_USER_ID, ...) and from the platform arguments "
    "-LumoraUrl URL and -Url URL, which may stand anywhere on the command line; `omninotify "
    "config` shows what it resolves.";

const std::string kListenConnection =
    "The first registration connects, within --timeout (else QEM_NOTIF_CONNECT_TIMEOUT_MS, 10 s "
    "by default, which also bounds each reconnection attempt). When the connection is lost, the "
    "notification library reconnects by itself, waiting a growing, randomised delay between "
    "attempts (QEM_NOTIF_RECONNECT_MIN_MS to QEM_NOTIF_RECONNECT_MAX_MS), and asks the server to "
    "resume the session, so that what was published meanwhile still arrives, once and in order. "
    "listen says on standard error when the connection is lost, when it is up again, and when "
    "notifications may have been missed (the server could not resume the session); --quiet "
    "leaves those lines and the readiness line out. QEM_NOTIF_LOG=error, info or debug makes the "
    "library log its own events on standard error.";

// One command's exit codes, for the end of its --help.
std::string ExitCodes(const std::vector<std::pair<int, std::string>>& codes) {
  std::string text = "Exit codes:";
  for (const auto& [code, meaning] : codes) {
    text += "\n  " + std::to_string(code) + "  " + meaning;
  }
  return text;
}

const std::pair<int, std::string> kUsage{kExitUsage, "the command line was not understood"};
const std::pair<int, std::string> kNoServer{
    kExitNoServerUrl,
    "no usable notification server URL resolves: none, or one without http:// or https:// "
    "(see `omninotify config`)"};

// `text` with every line longer than kHelpWidth broken between words. A continuation starts
// where the line's description does: after the first run of two spaces that follows its
// leading text (an option's name, an exit code), else at the line's own indentation.
std::string Wrapped(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.size() <= kHelpWidth) {
      out += line + "\n";
      continue;
    }
    const std::size_t lead = line.find_first_not_of(' ');
    std::size_t indent = lead == std::string::npos ? 0 : lead;
    const std::size_t gap = line.find("  ", indent);
    if (gap != std::string::npos) {
      const std::size_t description = line.find_first_not_of(' ', gap);
      if (description != std::string::npos && description < kHelpWidth / 2) indent = description;
    }
    std::string rest = line;
    std::string prefix;
    while (prefix.size() + rest.size() > kHelpWidth) {
      const std::size_t room = kHelpWidth - prefix.size();
      std::size_t cut = rest.rfind(' ', room);
      if (cut == std::string::npos || cut <= indent - std::min(indent, prefix.size())) {
        cut = rest.find(' ', room);
        if (cut == std::string::npos) break;
      }
      out += prefix + rest.substr(0, cut) + "\n";
      rest = rest.substr(rest.find_first_not_of(' ', cut) == std::string::npos
                             ? rest.size()
                             : rest.find_first_not_of(' ', cut));
      prefix.assign(indent, ' ');
    }
    out += prefix + rest + "\n";
  }
  return out;
}

// A number of seconds from `min` to `max`, finite: CLI11's Range lets NaN through, as every
// comparison with it is false.
CLI::Validator SecondsFrom(double min, double max) {
  std::ostringstream range;
  range << "a number of seconds from " << min << " to " << max;
  const std::string wanted = range.str();
  return CLI::Validator(
      [min, max, wanted](std::string& text) {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value)) {
          return text + " is not " + wanted;
        }
        if (value < min || value > max) return text + " is out of range: give " + wanted;
        return std::string();
      },
      "");
}

CLI::Validator WholeFrom(std::uint64_t min, std::uint64_t max) {
  const std::string wanted =
      "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, wanted](std::string& text) {
        const bool digits =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || text.size() > 19) return text + " is not " + wanted;
        const std::uint64_t value = std::stoull(text);
        if (value < min || value > max) return text + " is out of range: give " + wanted;
        return std::string();
      },
      "");
}

// The edit distance of two short words.
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean "X"?)" for the candidate nearest `word`, when one is near enough to be a typo:
// a prefix of it, or at most a third of its letters off.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t bestDistance = std::string::npos;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = candidate.compare(0, word.size(), word) == 0 && word.size() > 2
                                     ? 0
                                     : Distance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (best.empty() || bestDistance > std::max<std::size_t>(1, best.size() / 3)) return {};
  return " (did you mean \"" + best + "\"?)";
}

std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

bool LooksLikeNumber(const std::string& arg) {
  double value = 0;
  return CLI::detail::lexical_cast(arg, value);
}

// The first option in `args` (after the command's name) that `command` does not have, with a
// suggestion; empty when every one is known. A value that follows an option taking one is not
// an option, nor is a negative number, "-" (standard input) or anything after "--".
std::string UnknownOption(const CLI::App& command, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-' || LooksLikeNumber(arg)) continue;
    const std::string name = arg.substr(0, arg.find('='));
    const CLI::Option* option = nullptr;
    for (const CLI::Option* candidate : command.get_options()) {
      if (name.compare(0, 2, "--") == 0 ? candidate->check_lname(name.substr(2))
                                        : candidate->check_sname(name.substr(1))) {
        option = candidate;
      }
    }
    if (option == nullptr) {
      return "unknown option \"" + name + "\"" + DidYouMean(name, OptionNames(command));
    }
    if (option->get_type_size_min() > 0 && name == arg) ++i;  // its value
  }
  return {};
}

// What is wrong with the command line before CLI11 reads it: no command, an unknown command
// or an unknown option of the command. Empty when nothing is, or CLI11 should answer (help,
// version).
std::string CommandLineMistake(const CLI::App& app, const std::vector<std::string>& args) {
  const std::string first = args.empty() ? "" : args.front();
  if (first == "-h" || first == "--help" || first == "--version") return {};
  std::string known;
  std::vector<std::string> names;
  const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
  for (std::size_t i = 0; i < commands.size(); ++i) {
    names.push_back(commands[i]->get_name());
    known += (i == 0 ? "" : i + 1 == commands.size() ? " and " : ", ") + commands[i]->get_name();
  }
  if (args.empty()) return "a command is required: " + known;
  for (const CLI::App* command : commands) {
    if (command->get_name() != first) continue;
    const std::string unknown = UnknownOption(*command, args);
    return unknown.empty() ? unknown : first + ": " + unknown;
  }
  if (first.compare(0, 1, "-") == 0) {
    return "unknown option \"" + first + "\"" + DidYouMean(first, {"--help", "--version"}) +
           "; a command comes first: " + known;
  }
  return "unknown command \"" + first + "\"" + DidYouMean(first, names) + "; the commands are " +
         known;
}

int UsageError(const std::string& message) {
  std::string text = message;
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  PrintLine(stderr, "omninotify: " + text + ". Run with --help for more information.");
  return kExitUsage;
}

void AddTimeout(CLI::App* command, std::optional<double>& seconds, const std::string& what) {
  command->add_option("--timeout", seconds, what + ", in seconds (0.001 to 86400)")
      ->type_name("SECONDS")
      ->check(SecondsFrom(0.001, kMaxTimeoutSeconds));
}

// Every command's options, and the command that fills them once the command line is parsed.
// Made once and never moved: the commands hold on to the options.
struct CommandLine {
  ListenOptions listen;
  SubscribeOptions subscribe;
  SubscribeOptions unsubscribe;
  PublishOptions publish;
  DemoOptions demo;
  ConfigOptions config;
  CLI::App* listenCommand = nullptr;
  CLI::App* subscribeCommand = nullptr;
  CLI::App* unsubscribeCommand = nullptr;
  CLI::App* publishCommand = nullptr;
  CLI::App* demoCommand = nullptr;
  CLI::App* configCommand = nullptr;
};

void DescribeProgram(CLI::App& app) {
  app.footer(
      kConfiguration + "\n\n" +
      ExitCodes({{kExitOk, "success"}, {kExitFailed, "the operation failed"}, kUsage, kNoServer}) +
      "\n\nEach command's --help tells what its codes mean for it.");
  app.require_subcommand(1);
  app.set_version_flag("--version", ZOR_OMNINOTIFY_VERSION);
}

void AddListenCommand(CLI::App& app, CommandLine& line) {
  ListenOptions& listen = line.listen;
  CLI::App* listenCommand = line.listenCommand = app.add_subcommand(
      "listen",
      "Register a callback for every KEY and print each notification as it arrives (time in "
      "UTC, key, payload) until interrupted or --count notifications have come; SIGINT or "
      "SIGTERM (on Windows Ctrl+C or Ctrl+Break) removes the callbacks");
  listenCommand->add_option("KEY", listen.keys, "Notification key")->required();
  listenCommand->add_flag("--json", listen.json,
                          "One JSON object per line: {\"time\":...,\"key\":...,\"payload\":...}");
  listenCommand->add_flag("-q,--quiet", listen.quiet,
                          "No lines on standard error about the connection (listening, lost, "
                          "connected again, missed); errors are still written");
  listenCommand->add_option("--count", listen.count, "Exit 0 after N notifications")
      ->type_name("N")
      ->check(WholeFrom(1, 1000000000));
  AddTimeout(listenCommand, listen.timeoutSeconds, "How long the first connect may take");
  listenCommand->footer(
      kListenConnection + "\n\n" + kConfiguration + "\n\n" +
      ExitCodes({{kExitOk,
                  "stopped by a signal, --count notifications written, or standard output "
                  "closed"},
                 {kExitFailed,
                  "the notifier could not connect (the reason on standard error), or a key "
                  "already had a callback"},
                 kUsage,
                 kNoServer}));
}

// One of subscribe and unsubscribe, which take the same arguments.
CLI::App* AddSubscriptionCommand(CLI::App& app, const char* name, const std::string& summary,
                                 SubscribeOptions& options, const std::string& codes) {
  CLI::App* command = app.add_subcommand(name, summary);
  command->add_option("TOKEN", options.token, "Notification token")->required();
  command->add_option("USER", options.users, "User identifier");
  AddTimeout(command, options.timeoutSeconds,
             "How long the request may take (else ZOR_HTTP_TIMEOUT_MS, 30 s by default)");
  command->footer(kConfiguration + "\n\n" + codes);
  return command;
}

void AddSubscribeCommands(CLI::App& app, CommandLine& line) {
  const std::string codes =
      ExitCodes({{kExitOk, "the service applied the request"},
                 {kExitFailed,
                  "the server refused the request or did not answer within the timeout (the "
                  "likely cause on standard error)"},
                 kUsage,
                 kNoServer});
  line.subscribeCommand = AddSubscriptionCommand(
      app, "subscribe",
      "Ask the notification service to subscribe USERs (default: the current user) to TOKEN",
      line.subscribe, codes);
  line.unsubscribe.subscribe = false;
  line.unsubscribeCommand = AddSubscriptionCommand(
      app, "unsubscribe",
      "Ask the notification service to unsubscribe USERs (default: the current user) from TOKEN",
      line.unsubscribe, codes);
}

void AddPublishCommand(CLI::App& app, CommandLine& line) {
  PublishOptions& publish = line.publish;
  CLI::App* publishCommand = line.publishCommand = app.add_subcommand(
      "publish",
      "Publish a notification through the development server's REST route (SERVER/api/publish, "
      "at the resolved server URL) and say how many connected clients it reached: to the USERs "
      "given with --user, or to the users subscribed to --token, or to every client");
  publishCommand->add_option("KEY", publish.key, "Notification key")->required();
  publishCommand
      ->add_option("PAYLOAD", publish.payload,
                   "The payload, sent exactly as given (JSON in it stays text); - "
                   "reads it from standard input, less one line end at its end")
      ->required();
  CLI::Option* user =
      publishCommand->add_option("-u,--user", publish.users, "A user to send it to (repeatable)")
          ->type_name("USER");
  publishCommand
      ->add_option("-t,--token", publish.token, "Send it to the users subscribed to this token")
      ->type_name("TOKEN")
      ->excludes(user);
  AddTimeout(publishCommand, publish.timeoutSeconds,
             "How long the request may take (else ZOR_HTTP_TIMEOUT_MS, 30 s by default)");
  publishCommand->footer(
      "A client is counted when the server sent it the notification: the server cannot know "
      "which keys a client registered.\n\n" +
      kConfiguration + "\n\n" +
      ExitCodes({{kExitOk, "the server took the notification (whether or not it reached a client)"},
                 {kExitFailed,
                  "the server refused it or did not answer within the timeout, or the payload "
                  "could not be read"},
                 kUsage,
                 kNoServer}));
}

void AddDemoCommand(CLI::App& app, CommandLine& line) {
  DemoOptions& demo = line.demo;
  CLI::App* demoCommand = line.demoCommand = app.add_subcommand(
      "demo",
      "Start a local notification server in this process, point the module at it, and go "
      "through register, subscribe, publish, delivery, unsubscribe and unregister; exits 0 only "
      "when the notification arrived");
  demoCommand->add_option("--key", demo.key, "Notification key")->capture_default_str();
  demoCommand->add_option("--token", demo.token, "Notification token")->capture_default_str();
  demoCommand->add_option("--payload", demo.payload, "Payload to publish")->capture_default_str();
  demoCommand
      ->add_option("--timeout", demo.timeoutSeconds,
                   "Seconds to wait for the notification (0.001 to 3600)")
      ->type_name("SECONDS")
      ->check(SecondsFrom(0.001, 3600.0))
      ->capture_default_str();
  demoCommand->add_flag("-v,--verbose", demo.verbose, "Log the server's events to stderr");
  demoCommand->footer(
      ExitCodes({{kExitOk, "the notification arrived"},
                 {kExitFailed, "it did not arrive in time, or a step before it failed"},
                 kUsage}));
}

void AddConfigCommand(CLI::App& app, CommandLine& line) {
  ConfigOptions& config = line.config;
  CLI::App* configCommand = line.configCommand = app.add_subcommand(
      "config",
      "Show what the module resolves from this environment and command line: deployment mode, "
      "server URL, CAS URL, user and platform identifier, each with its source; flag what the "
      "module would refuse");
  configCommand->add_flag("--json", config.json, "One JSON object");
  configCommand->footer(
      kConfiguration + "\n\n" +
      ExitCodes({{kExitOk, "a usable server URL resolves"},
                 kUsage,
                 {kExitNoServerUrl,
                  "no usable server URL resolves, or the module would refuse it (user "
                  "information, a query, a fragment, an unreadable SSL_CERT_FILE); everything "
                  "is shown all the same, the reasons on standard error"}}));
}

// Reads `args` (the platform's arguments taken out) into the commands: nothing when a command is
// to run, else the exit status (a usage error, or --help or --version answered).
std::optional<int> Parse(CLI::App& app, char* program, std::vector<std::string>& args) {
  const std::string mistake = CommandLineMistake(app, args);
  if (!mistake.empty()) return UsageError(mistake);

  std::vector<char*> parseArgv{program};
  for (std::string& arg : args) parseArgv.push_back(arg.data());
  try {
    app.parse(static_cast<int>(parseArgv.size()), parseArgv.data());
  } catch (const CLI::CallForHelp&) {
    std::fputs(Wrapped(app.help()).c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
  } catch (const CLI::ParseError& e) {
    // Version prints and succeeds; every other parse error is a usage error, whose message may
    // quote an argument.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;
    return UsageError(args.front() + ": " + e.what());
  }
  return std::nullopt;
}

int RunChosen(const CommandLine& line) {
  if (*line.listenCommand) return RunListen(line.listen);
  if (*line.subscribeCommand) return RunSubscribe(line.subscribe);
  if (*line.unsubscribeCommand) return RunSubscribe(line.unsubscribe);
  if (*line.publishCommand) return RunPublish(line.publish);
  if (*line.demoCommand) return RunDemo(line.demo);
  if (*line.configCommand) return RunConfig(line.config);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();
  // Once, before any thread: the explanations of failures probe the server.
  InitProbes();

  std::vector<std::string> args = WithoutPlatformArguments(CommandLineArguments(argc, argv));
  CLI::App app{
      "Use the notification module as a host does: listen, subscribe, publish, demo, config.",
      "omninotify"};
  DescribeProgram(app);
  CommandLine line;
  AddListenCommand(app, line);
  AddSubscribeCommands(app, line);
  AddPublishCommand(app, line);
  AddDemoCommand(app, line);
  AddConfigCommand(app, line);
  if (const auto exit = Parse(app, argv[0], args)) return *exit;
  return RunChosen(line);
}
