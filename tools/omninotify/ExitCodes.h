// The exit codes of omninotify, shared by every command.
#pragma once

namespace omninotify {

enum ExitCode : int {
  kExitOk = 0,
  // The operation failed: the server refused or did not answer, the notifier could not connect,
  // or the demo's notification did not arrive in time.
  kExitFailed = 1,
  // The command line was not understood.
  kExitUsage = 2,
  // No notification server URL resolves from the environment and the command line.
  kExitNoServerUrl = 3,
};

// The --help footer that lists them.
constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the operation failed: the server refused or did not answer, the notifier could not\n"
    "     connect, or the demo's notification did not arrive in time\n"
    "  2  the command line was not understood\n"
    "  3  no notification server URL resolves (see `omninotify config`)";

}  // namespace omninotify
