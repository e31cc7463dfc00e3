// What the omninotify tests share: the built programs and an environment that names only what
// a test sets.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RunningUnderWine.h"

namespace zor_test {

inline const std::string kOmninotify = ZOR_OMNINOTIFY_PATH;
inline const std::string kOmninotifyServer = ZOR_OMNINOTIFY_SERVER_PATH;

// Long enough for a sanitized build on a loaded machine; a passing test never waits it out.
constexpr std::chrono::milliseconds kDeadline{20000};
// What "at once" means for a command that was told to stop, with room for a loaded machine: the
// command itself gives itself about a second.
constexpr std::chrono::milliseconds kPromptly{5000};

// Why a test that asks a tool to stop is skipped under wine: wine 8 delivers no console control
// event to another process (GenerateConsoleCtrlEvent fails, with error 12 where the test has no
// console and 6 where it has one), so ChildProcess::Signal cannot reach the tool there.
constexpr const char* kNoStopUnderWine =
    "wine delivers no Ctrl+Break to another process: the tool cannot be asked to stop";

// Windows passes the environment and the command line as UTF-16, so a byte that is not UTF-8
// reaches a program as U+FFFD there.
#if defined(_WIN32)
constexpr bool kWideSystem = true;
#else
constexpr bool kWideSystem = false;
#endif

// This process's environment without any of the module's settings, so that the machine's own
// cannot leak into a case, plus `changes`. Failures come within the test's time, never hang it.
inline ChildProcess::EnvChanges Env(const ChildProcess::EnvChanges& changes = {}) {
  ChildProcess::EnvChanges env = {
      {"Cloud", std::nullopt},
      {"ZORRTCServer", std::nullopt},
      {"LumoraUrl", std::nullopt},
      {"RQ_ONLINE_INSTANCE", std::nullopt},
      {"TKIVRAER_CAS_URL", std::nullopt},
      {"ZOR_USER_ID", std::nullopt},
      {"ZOR_HTTP_TIMEOUT_MS", "10000"},
      {"ZOR_HTTP_CONNECT_TIMEOUT_MS", "5000"},
      {"QEM_NOTIF_CONNECT_TIMEOUT_MS", "5000"},
  };
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

inline std::vector<std::string> Omninotify(std::vector<std::string> args) {
  args.insert(args.begin(), kOmninotify);
  return args;
}

}  // namespace zor_test
