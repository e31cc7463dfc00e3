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
  // No usable notification server URL resolves from the environment and the command line: none,
  // or one without http:// or https://; for `config`, also one the module would refuse.
  kExitNoServerUrl = 3,
};

}  // namespace omninotify
