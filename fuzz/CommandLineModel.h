// The command-line rules as the configuration documents them, written plainly so that the
// fuzzers can hold the system library's lookup to them: "-Name value" takes the next
// argument, whatever it is (none: the empty value), "-Name=value" the text after the first
// '='; the name is matched exactly; the search starts at the given index (at least 1, which
// skips the program name) and the first match wins.
#pragma once

#include <string>
#include <vector>

#include "ZORSystemTesting.h"

namespace zorfuzz {

struct ArgLookup {
  bool found = false;
  int index = 0;
  std::string value;
};

inline ArgLookup LookUpArg(const std::vector<std::string>& argv, const std::string& name,
                           int firstIndex) {
  ArgLookup result;
  if (name.empty()) return result;
  const std::string flag = "-" + name;
  const std::string flagWithValue = flag + "=";
  for (int i = firstIndex < 1 ? 1 : firstIndex; i < static_cast<int>(argv.size()); ++i) {
    const std::string& arg = argv[static_cast<std::size_t>(i)];
    if (arg == flag) {
      result.found = true;
      result.index = i;
      if (i + 1 < static_cast<int>(argv.size()))
        result.value = argv[static_cast<std::size_t>(i) + 1];
      return result;
    }
    if (arg.rfind(flagWithValue, 0) == 0) {
      result.found = true;
      result.index = i;
      result.value = arg.substr(flagWithValue.size());
      return result;
    }
  }
  return result;
}

// Hands `args` (program name first) to the system library's command-line hook.
inline void SetCommandLine(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  ZORSystemTesting_SetCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace zorfuzz
