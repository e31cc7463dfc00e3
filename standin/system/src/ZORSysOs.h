// What the system library needs of the operating system, one source file per system
// (ZORSysPosix.cpp, ZORSysWindows.cpp). Everything is UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorsys::os {

// The process's arguments as it was started, the program first.
std::vector<std::string> ProcessArguments();

// The account the process runs as; empty when it cannot be told.
std::string AccountName();

// The environment variable `name` as a text that stays valid, unchanged, until the variable is
// changed: what ZORGetEnv hands out. Null when unset.
const char* EnvironmentText(const char* name);

}  // namespace zorsys::os
