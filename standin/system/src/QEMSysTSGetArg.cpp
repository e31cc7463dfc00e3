// The command-line lookup.
//
// The process's own arguments are read once, on first use, and kept for the process's life:
// they do not change, and a cached copy stays valid during static destruction, when other
// libraries may still ask. A command line of another can take its place (ReplaceCommandLine, for
// the test-only build); that one is guarded by a mutex because it may be replaced while other
// threads are searching.
#include <climits>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "ZORMutex.h"
#include "ZORSysInternal.h"
#include "ZORSysOs.h"
#include "system/ZORSysEnv.h"

namespace {

using Arguments = std::vector<std::string>;

const Arguments& ProcessArguments() {
  // Initialised once, thread-safely; never destroyed (see above).
  static const Arguments* const kArgs = new Arguments(zorsys::os::ProcessArguments());
  return *kArgs;
}

zor::Mutex g_ReplacedArgsMutex;
Arguments* g_pReplacedArgs ZOR_GUARDED_BY(g_ReplacedArgsMutex) = nullptr;

// Searches `args` from `first` on. "-Name=value" gives the text after the first '='; "-Name"
// takes the next argument as its value whatever it looks like (even one that begins with '-'),
// and gives the empty value when it is the last argument.
bool Search(const Arguments& args, const std::string& option, int first, int& foundIndex,
            std::string& value) {
  const std::size_t count = args.size() > static_cast<std::size_t>(INT_MAX)
                                ? static_cast<std::size_t>(INT_MAX)
                                : args.size();
  for (std::size_t i = static_cast<std::size_t>(first); i < count; ++i) {
    const std::string& arg = args[i];
    if (arg.compare(0, option.size(), option) != 0) continue;
    if (arg.size() == option.size()) {
      if (i + 1 < args.size()) value = args[i + 1];
      foundIndex = static_cast<int>(i);
      return true;
    }
    if (arg[option.size()] == '=') {
      value.assign(arg, option.size() + 1, std::string::npos);
      foundIndex = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

long QEMSysTSGetArg(const char* name, int& firstIndex, int& foundIndex, ZORUnicodeString& value) {
  try {
    value = "";
    if (name == nullptr || *name == '\0') return -1;
    const std::string option = std::string("-") + name;
    const int first = firstIndex < 1 ? 1 : firstIndex;
    std::string found;
    int index = 0;
    bool present = false;
    {
      zor::Lock lock(g_ReplacedArgsMutex);
      const Arguments& args = g_pReplacedArgs ? *g_pReplacedArgs : ProcessArguments();
      present = Search(args, option, first, index, found);
    }
    if (!present) return -1;
    value = found.c_str();
    foundIndex = index;
    return 0;
  } catch (...) {
    // Out of memory: report the argument as not found rather than throw into the caller.
    try {
      value = "";
    } catch (...) {
    }
    return -1;
  }
}

namespace {

void SwapReplacedArguments(Arguments* args) {
  Arguments* old = nullptr;
  {
    zor::Lock lock(g_ReplacedArgsMutex);
    old = g_pReplacedArgs;
    g_pReplacedArgs = args;
  }
  delete old;
}

}  // namespace

void zorsys::ReplaceCommandLine(int argc, const char* const* argv) noexcept {
  Arguments* args = nullptr;
  try {
    args = new Arguments();
    for (int i = 0; argv != nullptr && i < argc; ++i) args->emplace_back(argv[i] ? argv[i] : "");
  } catch (...) {
    delete args;
    return;
  }
  SwapReplacedArguments(args);
}

void zorsys::RestoreCommandLine() noexcept {
  SwapReplacedArguments(nullptr);
}
